#include "host/stack_trace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "host/error.h"
#include "host/filetool.h"
#include "host/spawn.h"

namespace orvex::ostool {
namespace {

struct Module {
  std::string path;
  uintptr_t bias = 0;
};

std::string selfExe() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<Module> moduleOf(uintptr_t pc) {
  struct Query {
    uintptr_t pc;
    std::optional<Module> found;
  } query{pc, std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* q = static_cast<Query*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && q->pc >= start && q->pc < start + ph.p_memsz) {
            q->found = Module{info->dlpi_name != nullptr ? info->dlpi_name : "", info->dlpi_addr};
            return 1;
          }
        }
        return 0;
      },
      &query);
  if (query.found && query.found->path.empty()) query.found->path = selfExe();  // the main program
  return query.found;
}

// A running addr2line and the read end of its standard output.
struct Lookup {
  pid_t pid = -1;
  filetool::File out;
};

// Starts /usr/bin/addr2line over `offsets` of `module`; pid -1 when it cannot run.
Lookup startAddr2line(const std::string& module, const std::vector<uintptr_t>& offsets) {
  std::vector<std::string> args = {"/usr/bin/addr2line", "-a", "-C", "-f", "-i", "-e", module};
  for (uintptr_t off : offsets) args.push_back(fmt::format("{:#x}", off));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  filetool::File readEnd(pipeFds[0]);
  filetool::File writeEnd(pipeFds[1]);
  filetool::File null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // The spawn step takes its sources from above the standard descriptors.
  for (filetool::File* f : {&writeEnd, &null}) {
    if (f->valid() && f->fd() < 3) *f = filetool::File(::fcntl(f->fd(), F_DUPFD_CLOEXEC, 3));
    if (!f->valid()) return {};
  }
  Lookup lookup;
  if (SpawnChild(lookup.pid, argv[0], false, argv.data(), {null.fd(), writeEnd.fd(), null.fd()})) return {};
  lookup.out = std::move(readEnd);
  return lookup;
}

// Reads what the lookup printed and reaps it.
std::string finish(Lookup lookup) {
  std::string out;
  if (lookup.pid < 0) return out;
  (void)filetool::ReadAll(lookup.out.fd(), out, "addr2line");  // what came before a failed read still serves
  lookup.out = filetool::File();
  (void)Reap(lookup.pid);
  return out;
}

// addr2line -a -f -i prints, for each address, the address line and then a
// function line and a location line per frame, inlined callees first.
std::vector<std::vector<TraceFrame>> parseAddr2line(std::string_view out, size_t count) {
  std::vector<std::vector<TraceFrame>> frames(count);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t index = 0;
  bool started = false;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].starts_with("0x")) {
      if (started) ++index;
      started = true;
      ++i;
      continue;
    }
    if (!started || index >= count || i + 1 >= lines.size()) break;
    std::string_view location = lines[i + 1];
    if (const size_t d = location.find(" (discriminator"); d != std::string_view::npos) location = location.substr(0, d);
    frames[index].push_back(TraceFrame{std::string(lines[i]), std::string(location)});
    i += 2;
  }
  return frames;
}

// The exported function that holds `pc`; empty when none does.
std::string exportedName(uintptr_t pc) {
  Dl_info info;
  void* extra = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(pc), &info, &extra, RTLD_DL_SYMENT) == 0) return {};
  const auto* sym = static_cast<const ElfW(Sym)*>(extra);
  if (info.dli_sname == nullptr || sym == nullptr || pc >= reinterpret_cast<uintptr_t>(info.dli_saddr) + sym->st_size) {
    return {};
  }
  return boost::core::demangle(info.dli_sname);
}

}  // namespace

std::vector<TraceFrame> Symbolize(const std::vector<uintptr_t>& pcs) {
  std::vector<std::optional<Module>> modules;
  std::map<std::string, std::vector<size_t>> byModule;  // module path -> indexes into pcs
  for (size_t i = 0; i < pcs.size(); ++i) {
    modules.push_back(moduleOf(pcs[i]));
    if (modules.back() && !modules.back()->path.empty()) byModule[modules.back()->path].push_back(i);
  }

  // One lookup per object, all running at once; a slow one does not hold up the rest.
  std::vector<Lookup> lookups;
  for (const auto& [path, indexes] : byModule) {
    std::vector<uintptr_t> offsets;
    for (size_t i : indexes) offsets.push_back(pcs[i] - modules[i]->bias);
    lookups.push_back(startAddr2line(path, offsets));
  }
  std::vector<std::vector<TraceFrame>> resolved(pcs.size());
  size_t next = 0;
  for (const auto& [path, indexes] : byModule) {
    auto frames = parseAddr2line(finish(std::move(lookups[next++])), indexes.size());
    for (size_t k = 0; k < indexes.size(); ++k) resolved[indexes[k]] = std::move(frames[k]);
  }

  std::vector<TraceFrame> out;
  for (size_t i = 0; i < pcs.size(); ++i) {
    if (resolved[i].empty()) resolved[i].push_back(TraceFrame{"??", "??:0"});
    for (TraceFrame& f : resolved[i]) {
      // Without line data addr2line names the nearest symbol before the address,
      // which need not be the function that holds it.
      if (f.location.starts_with("??")) {
        std::string name = exportedName(pcs[i]);
        f.function = name.empty() ? "??" : std::move(name);
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<TraceFrame> CurrentStack() {
  std::vector<uintptr_t> pcs;
  for (const auto& frame : boost::stacktrace::stacktrace()) {
    // Return addresses point past the call; one byte back lies inside it.
    pcs.push_back(reinterpret_cast<uintptr_t>(frame.address()) - 1);
  }
  std::vector<TraceFrame> frames = Symbolize(pcs);
  // The capture's own frames: Boost's and this file's, inlined ones included.
  static const std::string source = std::source_location::current().file_name();
  auto own = [](const TraceFrame& f) {
    const std::string_view file = std::string_view(f.location).substr(0, f.location.rfind(':'));
    return file == source || f.function.starts_with("boost::stacktrace::") ||
           f.function.starts_with("orvex::ostool::CurrentStack");
  };
  frames.erase(frames.begin(), std::find_if_not(frames.begin(), frames.end(), own));
  return frames;
}

}  // namespace orvex::ostool
