#include "deploy/templating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "deploy/image.h"
#include "deploy/value_placer.h"
#include "host/context.h"
#include "host/filetool.h"
#include "host/pathtool.h"

namespace orvex::common {
namespace {

// Input is read, and output written, in pieces of this size, so memory stays flat
// whatever the size of the template.
constexpr size_t kChunk = size_t{1} << 20;

// Open-addressed table from placeholder key to value. Templates hold a placeholder
// every few dozen bytes, so the lookup is the renderer's hottest step: the hash
// reads eight bytes per multiplication and a probe compares a stored hash first.
class KeyTable {
 public:
  struct Slot {
    uint64_t hash = 0;
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    bool inert = true;  // goes in as it is wherever it stands (ValuePlacer::Inert)
  };

  // The table points into `replace`, which outlives it.
  KeyTable(const ConfigMap& replace, const ValuePlacer& placer) {
    size_t cap = 16;
    while (cap < 2 * replace.size()) cap <<= 1;
    slots_.resize(cap);
    mask_ = cap - 1;
    for (const auto& [key, value] : replace) {
      const uint64_t h = hash(key.data(), key.size());
      size_t i = h & mask_;
      while (slots_[i].key != nullptr) i = (i + 1) & mask_;
      slots_[i] = {h, &key, &value, placer.Inert(value)};
    }
  }

  const Slot* find(const char* key, size_t n) const {
    const uint64_t h = hash(key, n);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == nullptr) return nullptr;
      if (s.hash == h && s.key->size() == n && std::memcmp(s.key->data(), key, n) == 0) return &s;
    }
  }

 private:
  static uint64_t mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
  }
  template <typename T>
  static uint64_t load(const char* p) {
    T w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // The tail is read in whole words, overlapping what was read before: filling a
  // word byte by byte would stall on the load that follows.
  static uint64_t hash(const char* p, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    if (n >= 8) {
      const char* last = p + n - 8;
      for (; p < last; p += 8) h = mix(h, load<uint64_t>(p));
      h = mix(h, load<uint64_t>(last));
    } else if (n >= 4) {
      h = mix(h, load<uint32_t>(p) | load<uint32_t>(p + n - 4) << 32);
    } else if (n > 0) {
      h = mix(h, uint64_t{static_cast<unsigned char>(p[0])} | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
                     uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    }
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Fills placeholders of one buffer of text. Returns how much of it was consumed;
// the rest (an opened "{{" whose key may still end in the next piece) is carried
// over. With `eof` everything is consumed. A value is put in the form that reads
// back as itself where its placeholder stands (ValuePlacer); one that cannot stand
// there is refused, and the rendering stops at it.
class Filler {
 public:
  Filler(const ConfigMap& replace, Syntax syntax) : placer_(syntax), keys_(replace, placer_) {
    for (const auto& [key, value] : replace) {
      maxKey_ = std::max(maxKey_, key.size());
      closeInKey_ = closeInKey_ || key.find('}') != std::string::npos;
    }
  }

  // Every "{{" that was closed but filled by no key is noted here as the span of
  // its key text (offsets into the text given to fill).
  void noteMisses(std::vector<std::pair<size_t, size_t>>* misses) { misses_ = misses; }

  // Refused values are noted here, with the offset of their "{{", and the rendering
  // goes on past them (a scan that reports them all).
  void noteRefusals(std::vector<std::pair<size_t, Error>>* refusals) { refusals_ = refusals; }

  // The first refused value, when the rendering stopped at it.
  const Error& refused() const { return refused_; }

  // The longest text that can be carried: "{{", a key and one '}'.
  size_t maxCarry() const { return maxKey_ + 3; }

  size_t fill(const char* data, size_t len, bool eof, filetool::BufferedWriter& out) {
    const size_t used = fillPiece(data, len, eof, out);
    placer_.EndPiece(data, used);
    return used;
  }

 private:
  size_t fillPiece(const char* data, size_t len, bool eof, filetool::BufferedWriter& out) {
    closeAt_ = 0;
    searchedTo_ = 0;
    size_t p = 0;
    while (p < len) {
      const void* brace = std::memchr(data + p, '{', len - p);
      if (brace == nullptr) {
        emit(data + p, len - p, out);
        return len;
      }
      size_t b = static_cast<size_t>(static_cast<const char*>(brace) - data);
      emit(data + p, b - p, out);
      p = b;
      if (p + 1 == len && !eof) return p;
      if (p + 1 == len || data[p + 1] != '{') {
        emit(data + p, 1, out);
        ++p;
        continue;
      }
      const size_t keyStart = p + 2;
      const size_t close = findClose(data, len, keyStart);
      if (close == len) {
        // A "}}" may still start at len-1 or beyond; keep the text only while the
        // key could still be short enough to be one of ours.
        if (!eof && len - keyStart <= maxKey_ + 1) return p;
      } else if (close - keyStart <= maxKey_) {
        size_t end = close;
        const KeyTable::Slot* slot = keys_.find(data + keyStart, end - keyStart);
        if (slot == nullptr && closeInKey_) slot = findLongerKey(data, len, eof, keyStart, end);
        if (slot == nullptr && end == len) return p;  // a longer key may end in the next piece
        if (slot != nullptr) {
          if (!put(*slot, std::string_view(data, p), out)) return len;
          p = end + 2;
          continue;
        }
      }
      // Not a placeholder of ours: the brace is text, and the next one may open one.
      if (misses_ != nullptr && close != len) misses_->emplace_back(keyStart, close);
      emit(data + p, 1, out);
      ++p;
    }
    return len;
  }

  void emit(const char* p, size_t n, filetool::BufferedWriter& out) {
    placer_.Follow(p, n);
    out.Write(p, n);
  }

  // Writes the slot's value for the placeholder that follows `before` (this piece of
  // the template up to its "{{"). Returns false when the rendering stops there: the
  // value cannot stand where it would go.
  bool put(const KeyTable::Slot& slot, std::string_view before, filetool::BufferedWriter& out) {
    if (slot.inert) {
      emit(slot.value->data(), slot.value->size(), out);
      return true;
    }
    if (Error err = placer_.Place(*slot.key, *slot.value, before, &placed_)) {
      if (refusals_ == nullptr) {
        refused_ = std::move(err);
        return false;
      }
      refusals_->emplace_back(before.size(), std::move(err));
      return true;
    }
    emit(placed_.data(), placed_.size(), out);
    return true;
  }

  // The first "}}" at or after `from`, or `len`. The answer is remembered, so that a
  // run of opening braces does not scan the same text again and again.
  size_t findClose(const char* data, size_t len, size_t from) {
    if (from < searchedTo_) return closeAt_;
    size_t i = from;
    while (i + 1 < len) {
      const void* c = std::memchr(data + i, '}', len - 1 - i);
      if (c == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(c) - data);
      if (data[i + 1] == '}') {
        closeAt_ = i;
        searchedTo_ = i + 1;
        return i;
      }
      i += 1;
    }
    closeAt_ = len;
    searchedTo_ = len;
    return len;
  }

  // Keys holding '}' may run past the first "}}": tries every later "}}" within the
  // longest key's reach, shortest key first. `end` becomes the matching close, or
  // `len` when the text ends (before `eof`) while a longer key is still possible.
  const KeyTable::Slot* findLongerKey(const char* data, size_t len, bool eof, size_t keyStart, size_t& end) const {
    for (size_t j = end + 1; j - keyStart <= maxKey_; ++j) {
      if (j + 1 >= len) {
        if (!eof) end = len;
        return nullptr;
      }
      if (data[j] != '}' || data[j + 1] != '}') continue;
      if (const KeyTable::Slot* slot = keys_.find(data + keyStart, j - keyStart)) {
        end = j;
        return slot;
      }
    }
    return nullptr;
  }

  ValuePlacer placer_;
  KeyTable keys_;
  std::string placed_;
  std::vector<std::pair<size_t, size_t>>* misses_ = nullptr;
  std::vector<std::pair<size_t, Error>>* refusals_ = nullptr;
  Error refused_;
  size_t maxKey_ = 0;
  bool closeInKey_ = false;
  // The last search found its "}}" at closeAt_ (len: none), and every start below
  // searchedTo_ gets that same answer.
  size_t closeAt_ = 0;
  size_t searchedTo_ = 0;
};

// Unix time in nanoseconds, strictly increasing within the process, so that two
// renderings of one template never share a name even on a coarse clock.
long long uniqueNanos() {
  static std::atomic<long long> last{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long now = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  long long prev = last.load();
  long long next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace

Error RenderStream(int in, const std::string& inName, int out, const std::string& outName, const ConfigMap& replace,
                   Syntax syntax) {
  Filler filler(replace, syntax);
  const size_t cap = kChunk + filler.maxCarry();
  std::unique_ptr<char[]> buf(new char[cap]);
  filetool::BufferedWriter sink(out, outName, kChunk);
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.get() + have, cap - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return filetool::SysError("read", inName, errno);
    }
    have += static_cast<size_t>(n);
    const bool eof = n == 0;
    const size_t used = filler.fill(buf.get(), have, eof, sink);
    if (filler.refused()) return Error(inName + ": " + filler.refused().message());
    if (sink.error()) return sink.error();
    std::memmove(buf.get(), buf.get() + used, have - used);
    have -= used;
    if (eof) break;
  }
  return sink.Flush();
}

Error TemplateSizeError(const std::string& filename, long long size) {
  if (size <= kMaxTemplateBytes) return {};
  return Errorf("%s is %d bytes, more than the %d (1 GiB) a template may hold", filename, size, kMaxTemplateBytes);
}

Error RenderTo(const std::string& filename, const std::string& outPath, const ConfigMap& replace, bool fresh) {
  auto [in, inErr] = filetool::OpenRegular(filename);
  if (inErr) return inErr;
  struct stat inStat{};
  if (::fstat(in.fd(), &inStat) != 0) return filetool::SysError("stat", filename, errno);
  if (Error big = TemplateSizeError(filename, inStat.st_size)) return big;
  // A fresh output is a new name: nothing there is followed or overwritten.
  const int mode = fresh ? O_CREAT | O_EXCL | O_NOFOLLOW : O_CREAT | O_TRUNC;
  filetool::File out(::open(outPath.c_str(), O_WRONLY | mode | O_CLOEXEC, 0600));
  if (!out.valid()) return filetool::SysError("open", outPath, errno);

  struct stat st{};
  const bool regular = ::fstat(out.fd(), &st) == 0 && S_ISREG(st.st_mode);

  Error err = RenderStream(in.fd(), filename, out.fd(), outPath, replace, SyntaxOf(filename));
  if (!err) err = out.Close();
  // A partial rendering is removed; a device or pipe given as output is not ours to remove.
  if (err && regular) ::unlink(outPath.c_str());
  return err;
}

std::pair<std::string, Error> PrepareFile(const std::string& filename, const ConfigMap& replace) {
  // An interrupted run renders nothing more into the scratch directory.
  if (Error err = ostool::Context::Background().Err()) return {std::string(), err};
  std::string outPath = fmt::sprintf("%s/%s_%d.tmp", pathtool::TmpPath(), baseName(filename), uniqueNanos());
  if (Error err = RenderTo(filename, outPath, replace, true)) return {std::string(), err};
  return {std::move(outPath), Error()};
}

std::pair<std::string, Error> WriteSecretFile(const std::string& key, const std::string& value) {
  if (Error err = ostool::Context::Background().Err()) return {std::string(), err};
  if (value.find_first_of("\n\r") != std::string::npos) {
    return {std::string(), Errorf("%s holds a line break, which cannot be passed on standard input", key)};
  }
  std::string path = fmt::sprintf("%s/%s_%d.secret", pathtool::TmpPath(), key, uniqueNanos());
  auto [f, err] = filetool::OpenRegular(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!err) err = filetool::WriteAll(f.fd(), value + "\n", path);
  if (err) return {std::string(), err};
  return {std::move(path), Error()};
}

ConfigMap& WithImage(types::ImageCache& images, ConfigMap& replace) {
  for (const types::ImageData& d : types::LoadImages(images, pathtool::ConfigPath() + "/images.yml").Images) {
    replace.insert_or_assign(d.Key, d.Image);
  }
  return replace;
}

void WithRelease(ConfigMap& replace) {
  replace.insert_or_assign("TAVIRA_APP_RELEASE_VERSION", "1.3.0");
  replace.insert_or_assign("TAVIRA_APP_RELEASE_TIMESTAMP", "2022-01-06");
}

// --- Preflight scanning: the renderer's own rules, in memory ---

namespace {

// What a template author writes as a key: a letter or underscore, then letters,
// digits and underscores. Other brace texts (Helm's "{{ .Values.x }}") are not ours.
bool looksLikeKey(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The 1-based line of each offset asked, in rising order, counting each part of the
// text once.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  size_t At(size_t offset) {
    line_ += static_cast<size_t>(std::count(text_.begin() + counted_, text_.begin() + offset, '\n'));
    counted_ = offset;
    return line_;
  }

 private:
  std::string_view text_;
  size_t line_ = 1;
  size_t counted_ = 0;
};

}  // namespace

TemplateScan ScanTemplate(std::string_view text, const ConfigMap& replace, Syntax syntax) {
  std::vector<std::pair<size_t, size_t>> misses;
  std::vector<std::pair<size_t, Error>> refusals;
  Filler filler(replace, syntax);
  filler.noteMisses(&misses);
  filler.noteRefusals(&refusals);
  filetool::BufferedWriter discard(-1, "");
  filler.fill(text.data(), text.size(), true, discard);

  TemplateScan out;
  LineCounter missLines(text);
  for (const auto& [start, close] : misses) {
    const std::string_view key = text.substr(start, close - start);
    if (looksLikeKey(key)) out.unfilled.push_back({std::string(key), missLines.At(start)});
  }
  LineCounter refusalLines(text);
  for (const auto& [at, err] : refusals) out.refused.push_back({refusalLines.At(at), err.message()});
  return out;
}

ConfigMap TemplateMap(types::ImageCache& images, const taskrunner::Config& cfg,
                      const taskrunner::PackageFile& file) {
  using taskrunner::FileKind;
  if (file.kind == FileKind::ImageManifest) {
    // The task adds the images first and its own keys on top.
    ConfigMap m = file.withConfig ? cfg.All() : ConfigMap();
    WithImage(images, m);
    for (const auto& [key, value] : file.keys) m.insert_or_assign(key, value);
    return m;
  }
  ConfigMap m = taskrunner::BaseMap(cfg, file);
  if (file.kind == FileKind::Manifest || file.kind == FileKind::SqlScript) WithRelease(m);
  if (file.kind == FileKind::Manifest) WithImage(images, m);
  return m;
}

}  // namespace orvex::common
