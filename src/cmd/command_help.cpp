// Help: the layout of every command's help, the help command and the command
// tree as the completion script sees it.

#include <algorithm>
#include <iostream>
#include <sstream>
#include <utility>

#include "cmd/command_tree_impl.h"

namespace orvex::cmd {
namespace {

// Builds the rows first and prints them afterwards, because the description column depends on the
// widest name. `global` picks either the flags in the kGlobalFlags group or all the others, so the
// two calls in make_help split a command's flags without overlap.
void writeFlags(std::ostringstream& out, const CLI::App* app, bool global) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional()) continue;  // a command's words are no flags
    if ((opt->get_group() == kGlobalFlags) != global) continue;
    std::string names;
    for (const auto& s : opt->get_snames()) names += "-" + s + ", ";
    // Four spaces stand in for a missing "-h, ", so long names line up whether or not a short one
    // comes first.
    if (names.empty()) names = "    ";
    for (const auto& l : opt->get_lnames()) names += "--" + l;
    if (TakesValue(opt)) names += " string";
    rows.emplace_back(names, opt->get_description());
  }
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [names, desc] : rows) {
    // Pads to the widest name plus three: where the widest is "    --config string", 19
    // characters, the 10 of "-h, --help" get 12 spaces.
    out << "  " << names << std::string(width - names.size() + 3, ' ') << desc << '\n';
  }
}

std::vector<const CLI::App*> visibleSubcommands(const CLI::App* app) {
  // The filter that accepts everything is needed: without one, CLI11 returns the subcommands met
  // in the last parse, not the ones defined.
  std::vector<const CLI::App*> subs = app->get_subcommands([](const CLI::App*) { return true; });
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return subs;
}

}  // namespace

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  std::ostringstream out;
  const Command* c = lookup(app);
  std::string text = c ? c->longText : app->get_description();
  out << text;
  if (!text.empty() && text.back() != '\n') out << '\n';
  out << "\nUsage:\n";
  std::vector<const CLI::App*> subs = visibleSubcommands(app);
  if (app->get_parent() == nullptr) {
    out << "  orvex-installer install [application]\n";
  } else {
    out << "  " << CommandPath(app) << " [flags]\n";
  }
  if (!subs.empty()) out << "  " << CommandPath(app) << " [command]\n";
  if (!subs.empty()) {
    out << "\nAvailable Commands:\n";
    size_t width = 0;
    for (const CLI::App* s : subs) width = std::max(width, s->get_name().size());
    for (const CLI::App* s : subs) {
      const Command* sc = lookup(s);
      out << "  " << s->get_name() << std::string(width - s->get_name().size() + 3, ' ')
          << (sc ? sc->shortText : s->get_description()) << '\n';
    }
  }
  out << "\nFlags:\n";
  writeFlags(out, app, false);
  if (!subs.empty()) {
    out << "\nUse \"" << CommandPath(app) << " [command] --help\" for more information about a command.\n";
  }
  // Flags of every command come last, aligned on their own, so that each
  // command's own lines stay as they were.
  out << "\nGlobal Flags:\n";
  writeFlags(out, app, true);
  return out.str();
}

const Command* HelpFormatter::lookup(const CLI::App* app) const {
  auto it = commands_->find(app);
  return it == commands_->end() ? nullptr : it->second;
}

std::string CommandTreeCore::helpOf(const CLI::App* app) {
  return formatter->make_help(app, "", CLI::AppFormatMode::Normal);
}

int CommandTreeCore::runHelp() {
  CLI::App* target = &root;
  // Each word must name a subcommand of the one before, starting at the root; with no words the
  // root's own help is printed.
  for (const std::string& word : helpPath) {
    std::vector<CLI::App*> subs = Subcommands(target);
    auto it = std::find_if(subs.begin(), subs.end(), [&](CLI::App* c) { return c->get_name() == word; });
    if (it == subs.end()) {
      std::string topic;
      // For "help install foo" this prints Unknown help topic ["install" "foo"]: the whole path,
      // not just the word that failed. The root's help follows and the status is still 0.
      for (const std::string& w : helpPath) topic += (topic.empty() ? "\"" : " \"") + w + "\"";
      std::cout << "Unknown help topic [" << topic << "]\n";
      target = &root;
      break;
    }
    target = *it;
  }
  std::cout << helpOf(target);
  return 0;
}

void CommandTreeCore::completionNodes(CLI::App* app, const std::string& path, std::vector<CompletionNode>& nodes) {
  CompletionNode node{path, {}, {}, {}, {}, {}};
  std::vector<CLI::App*> subs = Subcommands(app);
  for (CLI::App* c : subs) node.subcommands.push_back(c->get_name());
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional()) continue;
    for (const auto& l : opt->get_lnames()) {
      node.flags.push_back("--" + l);
      if (TakesValue(opt)) {
        node.valueFlags.push_back("--" + l);
        // The same option name means a file in one command and a fixed set of words in others:
        // --output completes file names under support-bundle, and text or json elsewhere.
        if (l == "key" || l == "config" || (l == "output" && path == "support-bundle")) {
          node.fileFlags.push_back("--" + l);
        } else if (l == "output") {
          node.choices.push_back({"--output", {"text", "json"}});
        } else if (l == "color") {
          node.choices.push_back({"--color", {"auto", "always", "never"}});
        }
      }
    }
    for (const auto& sn : opt->get_snames()) node.flags.push_back("-" + sn);
  }
  // Stored before the recursion, so a parent comes before its subcommands. The root's path is
  // empty and its children use their bare name, which gives "install k8s" without a leading space.
  nodes.push_back(std::move(node));
  for (CLI::App* c : subs) completionNodes(c, path.empty() ? c->get_name() : path + " " + c->get_name(), nodes);
}

}  // namespace orvex::cmd
