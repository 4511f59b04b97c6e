/*
 * Writes a bash script as one string, in which a single shell function does the completing. At
 * each completion that function first walks the words before the cursor to find the command path.
 * It then offers task names after --mod, else the values of the flag just typed, else the
 * subcommands and flags of that path. The node paths are the keys of the script's case arms, so
 * they must be blank-separated in the same way throughout.
 */
#include "cmd/completion.h"

#include <cctype>
#include <set>

namespace orvex::cmd {
namespace {

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The shell function's name: the program's name with anything but letters and digits as "_".
std::string functionName(const std::string& program) {
  std::string name = "_";
  // The cast matters: std::isalnum is undefined for a negative char.
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace

std::string BashCompletion(const std::string& program, const std::vector<CompletionNode>& nodes,
                           const std::vector<std::string>& taskNames) {
  const std::string fn = functionName(program);
  // Merged over all commands, so a flag that takes a value in one command has its next word
  // skipped in every command.
  std::set<std::string> valueFlags;
  for (const CompletionNode& n : nodes) valueFlags.insert(n.valueFlags.begin(), n.valueFlags.end());

  std::string out;
  std::string valueCase;
  for (const std::string& f : valueFlags) valueCase += (valueCase.empty() ? "" : "|") + f;
  out += "# bash completion for " + program + "; load it with: source <(" + program + " completion bash)\n";
  out += fn + "() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  local path='' word i skip=0\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    word=${COMP_WORDS[i]}\n";
  out += "    if ((skip)); then skip=0; continue; fi\n";
  out += "    case $word in\n";
  // Left out when there are no such flags, as a case arm without a pattern is a bash syntax error.
  if (!valueCase.empty()) out += "      " + valueCase + ") skip=1; continue ;;\n";
  out += "      -*) continue ;;\n";
  out += "    esac\n";
  out += "    case \"$path/$word\" in\n";
  for (const CompletionNode& n : nodes) {
    for (const std::string& sub : n.subcommands) {
      // With path "install" and word "tavira", the arm 'install/tavira' sets the path to 'install
      // tavira'; a word without an arm leaves it unchanged.
      const std::string next = n.path.empty() ? sub : n.path + " " + sub;
      out += "      '" + n.path + "/" + sub + "') path='" + next + "' ;;\n";
    }
  }
  out += "    esac\n";
  out += "  done\n";
  out += "  if [[ $prev == --mod ]]; then\n";
  out += "    local head=''\n";
  // For "a,b" head is "a," and only "b" is matched; -P puts head back, since the reply replaces
  // the whole word.
  out += "    [[ $cur == *,* ]] && head=${cur%,*},\n";
  out += "    COMPREPLY=($(compgen -P \"$head\" -W '" + joinWords(taskNames) + "' -- \"${cur##*,}\"))\n";
  out += "    return\n";
  out += "  fi\n";
  // A flag's value: a file name, or one of its few values.
  std::string valueArms;
  for (const CompletionNode& n : nodes) {
    for (const std::string& f : n.fileFlags) {
      valueArms += "    '" + n.path + ":" + f + "') COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    }
    for (const auto& [f, values] : n.choices) {
      valueArms += "    '" + n.path + ":" + f + "') COMPREPLY=($(compgen -W '" + joinWords(values) +
                   "' -- \"$cur\")); return ;;\n";
    }
  }
  if (!valueArms.empty()) out += "  case \"$path:$prev\" in\n" + valueArms + "  esac\n";
  out += "  local words=''\n";
  out += "  case $path in\n";
  for (const CompletionNode& n : nodes) {
    std::vector<std::string> words = n.subcommands;
    words.insert(words.end(), n.flags.begin(), n.flags.end());
    out += "    '" + n.path + "') words='" + joinWords(words) + "' ;;\n";
  }
  out += "  esac\n";
  out += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  out += "}\n";
  out += "complete -F " + fn + " " + program + "\n";
  return out;
}

}  // namespace orvex::cmd
