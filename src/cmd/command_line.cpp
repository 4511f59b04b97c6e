// The pre-parser: which command a line selects, and every way a line is refused
// before CLI11 sees it.

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/command_tree_impl.h"
#include "host/output.h"
#include "host/strings.h"

namespace orvex::cmd {

bool TakesValue(const CLI::Option* opt) {
  return opt && opt->get_type_size() != 0 && opt->get_items_expected_min() > 0;
}

std::vector<CLI::App*> Subcommands(CLI::App* app) {
  return app->get_subcommands([](const CLI::App*) { return true; });
}

std::string CommandPath(const CLI::App* app) {
  std::string p = app->get_name();
  for (const CLI::App* a = app->get_parent(); a; a = a->get_parent()) p = a->get_name() + " " + p;
  return p;
}

namespace {

// A flag's name without dashes and without an "=value" part.
std::string flagName(const std::string& arg) {
  const size_t dashes = arg.rfind("--", 0) == 0 ? 2 : 1;
  return arg.substr(dashes, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - dashes);
}

const CLI::Option* findFlag(const CLI::App* app, const std::string& arg) {
  const std::string name = flagName(arg);
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional()) continue;
    const auto& names = arg.rfind("--", 0) == 0 ? opt->get_lnames() : opt->get_snames();
    if (std::find(names.begin(), names.end(), name) != names.end()) return opt;
  }
  return nullptr;
}

// Whether a flag takes a value in `app` or any command below it: a flag may stand
// before the name of the command it belongs to, and its value is no command name.
bool takesValueBelow(CLI::App* app, const std::string& arg) {
  if (TakesValue(findFlag(app, arg))) return true;
  for (CLI::App* c : Subcommands(app)) {
    if (takesValueBelow(c, arg)) return true;
  }
  return false;
}

// Where the words of a command line lead, found the way this family of parsers
// does: flags may stand anywhere, a flag that takes a value takes the next word,
// and the first word that names no subcommand ends the walk.
struct Selection {
  CLI::App* app = nullptr;
  std::vector<size_t> pathWords;  // positions of the words that named commands
  std::string unknownWord;        // a word that is no subcommand of a command that has them
};

Selection select(CLI::App* root, const std::vector<std::string>& args) {
  Selection sel;
  sel.app = root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      if (a.find('=') == std::string::npos && takesValueBelow(sel.app, a)) ++i;
      continue;
    }
    std::vector<CLI::App*> subs = Subcommands(sel.app);
    auto it = std::find_if(subs.begin(), subs.end(), [&](CLI::App* c) { return c->get_name() == a; });
    if (it == subs.end()) {
      if (!subs.empty()) sel.unknownWord = a;
      break;
    }
    sel.app = *it;
    sel.pathWords.push_back(i);
  }
  return sel;
}

// The command words first, then every other word in its order: CLI11 then hands
// all flags to the selected command, wherever they stood.
std::vector<std::string> reorder(const std::vector<std::string>& args, const Selection& sel) {
  std::vector<std::string> out;
  for (size_t i : sel.pathWords) out.push_back(args[i]);
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(sel.pathWords.begin(), sel.pathWords.end(), i) == sel.pathWords.end()) out.push_back(args[i]);
  }
  return out;
}

// The parser family's report: "Error: ..." and its hints on standard error, then
// the first sentence on an error line.
int parseFailure(const std::string& sentence, const std::vector<std::string>& hints, const CLI::App* app) {
  std::string text = "Error: " + sentence + "\n";
  if (!hints.empty()) {
    text += "\nDid you mean this?\n";
    for (const std::string& h : hints) text += "\t" + h + "\n";
    text += "\n";
  }
  text += "Run '" + CommandPath(app) + " --help' for usage.\n";
  std::cerr << text << std::flush;
  output::Errorln(sentence);
  return 1;
}

int unknownCommand(const Selection& sel) {
  std::vector<std::string> names;
  for (const CLI::App* c : Subcommands(sel.app)) names.push_back(c->get_name());
  return parseFailure("unknown command \"" + sel.unknownWord + "\" for \"" + CommandPath(sel.app) + "\"",
                      ostool::Suggestions(sel.unknownWord, names), sel.app);
}

// Under the report of an unknown long flag: the command's flags it may have meant,
// and the commands that take it as written ("install --dry-run").
void unknownFlagHints(const std::string& arg, const CLI::App* app, CLI::App* root) {
  if (arg.rfind("--", 0) != 0) return;
  const std::string name = flagName(arg);
  std::vector<std::string> names;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional()) continue;
    for (const std::string& n : opt->get_lnames()) names.push_back(n);
  }
  Error hints;
  std::vector<std::string> near = ostool::Suggestions(name, names);
  if (!near.empty()) {
    for (std::string& n : near) n = "--" + n;
    hints.Hint(fmt::format("did you mean {}?", fmt::join(near, " or ")));
  }
  // Every command, level by level.
  std::vector<CLI::App*> all{root};
  std::vector<std::string> owners;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != app && findFlag(all[i], arg)) owners.push_back(CommandPath(all[i]));
    const std::vector<CLI::App*> subs = Subcommands(all[i]);
    all.insert(all.end(), subs.begin(), subs.end());
  }
  if (!owners.empty()) hints.Hint(fmt::format("--{} is a flag of {}", name, fmt::join(owners, ", ")));
  output::ErrorHints(hints);
}

// A word the command takes no word for. The flags it may have meant: those whose
// name is the word without its dashes or within two edits of it.
int unknownArgument(const std::string& word, const CLI::App* app) {
  const std::string bare = word.substr(std::min(word.find_first_not_of('-'), word.size()));
  std::vector<std::string> hints;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional()) continue;
    for (const std::string& name : opt->get_lnames()) {
      if (!bare.empty() && ostool::EditDistance(bare, name) <= 2) hints.push_back("--" + name);
    }
  }
  return parseFailure("unknown argument \"" + word + "\" for \"" + CommandPath(app) + "\"", hints, app);
}

// Splits the words after the command's own into its flags (with their values)
// and its other words. A flag of another command, or of none, anywhere on the
// line, or a value flag at the end without its value, ends the run.
int splitFlags(const std::vector<std::string>& args, const CLI::App* app, CLI::App* root,
               std::vector<std::string>& flags, std::vector<std::string>& words) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    const CLI::Option* opt = findFlag(app, a);
    if (!opt) {
      const int status = parseFailure("unknown flag: " + a.substr(0, a.find('=')), {}, app);
      unknownFlagHints(a, app, root);
      return status;
    }
    flags.push_back(a);
    if (TakesValue(opt) && a.find('=') == std::string::npos) {
      if (i + 1 == args.size()) return parseFailure("flag needs an argument: " + a, {}, app);
      flags.push_back(args[++i]);
    }
  }
  return 0;
}

}  // namespace

CLI::App* CommandTreeCore::selected() {
  CLI::App* cur = &root;
  while (true) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.front();
  }
}

ParsedLine CommandTreeCore::parse(const std::vector<std::string>& args) {
  ParsedLine parsed;
  const Selection sel = select(&root, args);
  if (!sel.unknownWord.empty()) {
    parsed.status = unknownCommand(sel);
    return parsed;
  }
  const std::vector<std::string> ordered = reorder(args, sel);
  const std::vector<std::string> rest(ordered.begin() + static_cast<long>(sel.pathWords.size()), ordered.end());
  std::vector<std::string> flags, words;
  if (int status = splitFlags(rest, sel.app, &root, flags, words)) {
    parsed.status = status;
    return parsed;
  }
  // Help reads further words as the command to explain. Anywhere else a stray
  // word ends the run: ignored, "install tavira dry-run" would install live.
  if (sel.app == help) {
    helpPath = words;
  } else if (sel.app == planApp) {
    planOpts.tasks = words;
  } else if (sel.app == uninstallApp) {
    uninstallOpts.tasks = words;
  } else if (!words.empty()) {
    parsed.status = unknownArgument(words.front(), sel.app);
    return parsed;
  }

  std::vector<std::string> line(ordered.begin(), ordered.begin() + static_cast<long>(sel.pathWords.size()));
  line.insert(line.end(), flags.begin(), flags.end());
  std::vector<std::string> rev(line.rbegin(), line.rend());
  try {
    root.parse(rev);
  } catch (const CLI::CallForHelp&) {
    std::cout << helpOf(selected());
    parsed.status = 0;
    return parsed;
  } catch (const CLI::CallForVersion& v) {
    std::cout << v.what() << '\n';
    parsed.status = 0;
    return parsed;
  } catch (const CLI::ParseError& e) {
    parsed.status = parseFailure(e.what(), {}, sel.app);
    return parsed;
  }
  CLI::App* app = selected();
  parsed.command = CommandPath(app);
  parsed.dryRun = dryRun;
  parsed.resume = resume;
  for (CLI::App* a = app; a; a = a->get_parent()) {
    auto it = byApp.find(a);
    if (it == byApp.end()) continue;
    for (const auto& f : it->second->keyFlags) {
      if (f->option->count() > 0) parsed.keyFlags[f->key] = f->value;
    }
  }
  return parsed;
}

}  // namespace orvex::cmd
