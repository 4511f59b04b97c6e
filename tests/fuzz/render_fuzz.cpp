// The placeholder renderer against a naive reference: the template is the input
// (after its first byte), the map is fixed, and the rendered file must equal what a
// plain left-to-right scan of the template gives.
//
// The first byte picks the layout: with its high bit set, the template follows about
// 1 MiB of plain text, so that it straddles the renderer's read buffer boundary and
// the carrying of a half-read placeholder gets exercised.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "deploy/templating.h"
#include "fuzz_util.h"

namespace {

using orvex::taskrunner::ConfigMap;

const ConfigMap& fixedMap() {
  static const ConfigMap m = {
      {"A", "alpha"},
      {"AB", "a-b"},            // keys that are prefixes of each other
      {"ABC", "{{A}}"},         // a value holding a placeholder: never filled again
      {"E", ""},                // an empty value removes its placeholder
      {"", "no-key"},           // an image entry without a key gives this one
      {"X{Y", "brace-in-key"},  // braces inside keys
      {"P}Q", "close-in-key"},
      {"P}", "key-ends-in-brace"},
      {"Q}}R", "close-pair-in-key"},
      {"}", "brace-key"},
      {"TAVIRA_NAMESPACE", "orvex-system"},
  };
  return m;
}

// At each position, a "{{KEY}}" of a key in the map is replaced by its value and the
// scan goes on after it; anything else is copied one character at a time.
std::string naiveRender(std::string_view t, const ConfigMap& m) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    bool replaced = false;
    if (t.substr(i, 2) == "{{") {
      for (const auto& [key, value] : m) {
        const std::string ph = "{{" + key + "}}";
        if (t.substr(i, ph.size()) == ph) {
          out += value;
          i += ph.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += t[i++];
  }
  return out;
}

fuzz::TempDir* dir;

// Two template files: one holds just the template; the other holds it after at
// least kPadMin bytes of padding, of which the first kPadMin are written once.
constexpr size_t kPadMin = (size_t{1} << 20) - 48;
struct TemplateFile {
  std::string path;
  int fd;
};
TemplateFile plainFile, paddedFile;

TemplateFile openTemplate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::Fail("cannot create " + path);
  return {path, fd};
}

void writeAt(const TemplateFile& f, size_t at, std::string_view s) {
  if (::ftruncate(f.fd, static_cast<off_t>(at + s.size())) != 0 ||
      ::pwrite(f.fd, s.data(), s.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(s.size())) {
    fuzz::Fail("cannot write " + f.path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = new fuzz::TempDir("render");
  // Text: values go in as they are, which is what the reference does.
  plainFile = openTemplate(dir->path("plain.txt"));
  paddedFile = openTemplate(dir->path("padded.txt"));
  writeAt(paddedFile, 0, std::string(kPadMin, 'x'));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool straddle = (data[0] & 0x80) != 0;
  const std::string_view tmpl(reinterpret_cast<const char*>(data + 1), size - 1);
  // The renderer reads 1 MiB plus a short carry at a time: the template then
  // starts between 60 bytes after and 67 bytes before the first boundary.
  const size_t pad = straddle ? kPadMin + (data[0] & 0x7f) : 0;
  if (straddle) {
    writeAt(paddedFile, kPadMin, std::string(pad - kPadMin, 'x') + std::string(tmpl));
  } else {
    writeAt(plainFile, 0, tmpl);
  }
  const std::string& in = straddle ? paddedFile.path : plainFile.path;

  const std::string out = dir->path("rendered.tmp");
  ::unlink(out.c_str());
  orvex::Error err = orvex::common::RenderTo(in, out, fixedMap());
  if (err) fuzz::Fail("RenderTo failed: " + err.message());

  struct stat st{};
  if (::stat(out.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) fuzz::Fail("rendered file is not mode 0600");

  // The padding holds no brace, so it renders to itself and cannot join a placeholder.
  const std::string got = fuzz::ReadFile(out);
  const std::string want = naiveRender(tmpl, fixedMap());
  static const std::string padding(kPadMin + 0x7f, 'x');
  const bool padKept = got.size() >= pad && std::memcmp(got.data(), padding.data(), pad) == 0;
  const std::string_view gotRest = std::string_view(got).substr(padKept ? pad : 0);
  if (!padKept || gotRest != want) {
    fuzz::Fail("rendering differs from the reference (" + std::to_string(pad) + " bytes of padding)\n template: " +
               fuzz::Printable(tmpl) + "\n want:     " + fuzz::Printable(want) + "\n got:      " +
               fuzz::Printable(gotRest));
  }
  return 0;
}
