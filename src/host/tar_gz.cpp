/*
 * Streams a ustar archive through zlib into a newly created file. Create opens the file, each Add
 * writes a header block, the data and zero padding, and Close writes the end blocks and finishes
 * the gzip stream. A non-null gz_ means an archive is open, and until Close succeeds the file at
 * path_ is provisional: a failed Close, Abandon or the destructor removes it.
 */
#include "host/tar_gz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "host/filetool.h"
#include "host/strings.h"

namespace orvex::ostool {
namespace {

constexpr std::size_t kBlock = 512;

// `value` in octal, zero-padded into `width` - 1 digits and a NUL.
bool octal(char* field, std::size_t width, unsigned long long value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  // The field stays untouched when the number does not fit. A width of 12 leaves 11 digits, so a
  // size must be below 8 GiB.
  if (digits.size() > width - 1) return false;
  digits.insert(digits.begin(), width - 1 - digits.size(), '0');
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
  return true;
}

}  // namespace

std::pair<std::string, Error> UstarHeader(std::string_view name, std::size_t size, std::time_t mtime, unsigned mode) {
  std::string h(kBlock, '\0');
  std::string_view prefix;
  std::string_view base = name;
  if (name.empty()) return {{}, Error("tar: a member needs a name")};
  if (name.size() > 100) {
    // The longest prefix that ends at a slash and leaves at most 100 bytes.
    std::size_t cut = name.rfind('/', 155);
    while (cut != std::string_view::npos && name.size() - cut - 1 > 100) cut = std::string_view::npos;
    // A slash further left would only make the base longer, so one try is enough. With the last
    // slash at 60, a 150-byte name splits into 60 and 89 bytes; at 40 it would leave 109 and fail.
    // An empty prefix or base is refused as well.
    if (cut == std::string_view::npos || cut == 0 || name.size() - cut - 1 == 0) {
      return {{}, Errorf("tar: name too long for ustar: %s", name)};
    }
    prefix = name.substr(0, cut);
    base = name.substr(cut + 1);
  }
  if (!base.empty()) std::memcpy(&h[0], base.data(), base.size());
  octal(&h[100], 8, mode);
  octal(&h[108], 8, ::geteuid());
  octal(&h[116], 8, ::getegid());
  if (!octal(&h[124], 12, size)) return {{}, Errorf("tar: %s is too large", name)};
  octal(&h[136], 12, static_cast<unsigned long long>(mtime < 0 ? 0 : mtime));
  h[156] = '0';
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  if (!prefix.empty()) std::memcpy(&h[345], prefix.data(), prefix.size());  // an empty view may hold no pointer
  // The checksum is taken with its own field read as blanks.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits always suffice: 512 bytes of 255 add up to 130560, which is 377000 in octal. The
  // NUL lands on byte 154 and the blank follows it.
  octal(&h[148], 7, sum);
  h[155] = ' ';
  return {h, {}};
}

TarGzWriter::~TarGzWriter() { Abandon(); }

Error TarGzWriter::Create(const std::string& path) {
  // O_EXCL with 0600: there is no moment at which another user could open it.
  filetool::File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return filetool::SysError("create", path, errno);
  if (::fchmod(f.fd(), 0600) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return filetool::SysError("chmod", path, e);
  }
  // On failure gzdopen leaves the descriptor open, so `f` still owns and closes it.
  gzFile gz = ::gzdopen(f.fd(), "wb");
  if (gz == nullptr) {
    ::unlink(path.c_str());
    return Errorf("gzip %s: out of memory", path);
  }
  (void)f.Release();  // gzclose closes it
  // Set only once everything has worked, so that after a failed Create on a new writer Abandon has
  // nothing to close or remove.
  gz_ = gz;
  path_ = path;
  return {};
}

Error TarGzWriter::write(const void* p, std::size_t n) {
  auto* gz = static_cast<gzFile>(gz_);
  const char* at = static_cast<const char*>(p);
  while (n > 0) {
    // Pieces of at most 1 MiB keep the count within gzwrite's unsigned length and int result.
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 20));
    if (::gzwrite(gz, at, chunk) != static_cast<int>(chunk)) {
      int zerr = 0;
      const char* text = ::gzerror(gz, &zerr);
      return Errorf("gzip %s: %s", path_, zerr == Z_ERRNO ? filetool::ErrnoText(errno) : std::string(text));
    }
    at += chunk;
    n -= chunk;
  }
  return {};
}

Error TarGzWriter::Add(std::string_view name, std::string_view data, std::time_t mtime) {
  if (!gz_) return Error("tar: no archive open");
  auto [header, err] = UstarHeader(name, data.size(), mtime);
  // Nothing has been written yet, so a refused name or size leaves the archive usable for further
  // members.
  if (err) return err;
  if (Error werr = write(header.data(), header.size())) return werr;
  if (Error werr = write(data.data(), data.size())) return werr;
  static const char zeros[kBlock] = {};
  // Fills the last block: 700 bytes need 324 more, while the outer modulo turns 512 into 0 for
  // data that already ends on a block.
  if (const std::size_t pad = (kBlock - data.size() % kBlock) % kBlock; pad > 0) return write(zeros, pad);
  return {};
}

Error TarGzWriter::Close() {
  if (!gz_) return Error("tar: no archive open");
  static const char zeros[2 * kBlock] = {};
  Error err = write(zeros, sizeof zeros);
  auto* gz = static_cast<gzFile>(gz_);
  if (!err && ::gzflush(gz, Z_FINISH) != Z_OK) err = Errorf("gzip %s: flush failed", path_);
  // gzclose frees the handle even when it fails, so the member is cleared first and the destructor
  // cannot close it again.
  gz_ = nullptr;
  const int rc = ::gzclose(gz);
  if (!err && rc != Z_OK) err = Errorf("gzip %s: close failed (%d)", path_, rc);
  if (err) ::unlink(path_.c_str());
  return err;
}

void TarGzWriter::Abandon() {
  if (!gz_) return;
  ::gzclose(static_cast<gzFile>(gz_));
  gz_ = nullptr;
  ::unlink(path_.c_str());
}

}  // namespace orvex::ostool
