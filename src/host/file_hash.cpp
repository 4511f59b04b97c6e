/*
 * Hashes a list of files with SHA-256 on several threads and returns one digest or error per path,
 * in the order of the paths. The workers take files from a shared index, largest first, and add
 * the bytes they read to a shared counter. Meanwhile the calling thread waits and, when asked to,
 * reports progress from that counter. A file that fails leaves its error in its own slot and does
 * not stop the others.
 */
#include "host/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "host/filetool.h"
#include "host/sha256.h"

namespace orvex::ostool {
namespace {

FileDigest hashOne(const std::string& path, char* buf, std::size_t bufSize, std::atomic<std::uint64_t>& done) {
  FileDigest d;
  filetool::OpenedFile f = filetool::OpenRegularFile(path);
  if (!f.ok()) {
    d.missing = f.missing();
    d.err = Error(f.notRegular ? "not a regular file" : filetool::ErrnoText(f.errnum));
    return d;
  }
  const int fd = f.file.fd();
  // The kernel reads ahead further for a file read from start to end, and the
  // next block is asked for while this one is hashed.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  (void)::posix_fadvise(fd, 0, static_cast<off_t>(bufSize), POSIX_FADV_WILLNEED);
  Sha256 h;
  off_t pos = 0;
  const Error err = filetool::ReadChunks(fd, std::span<char>(buf, bufSize), path, [&](std::string_view block) {
    pos += static_cast<off_t>(block.size());
    (void)::posix_fadvise(fd, pos, static_cast<off_t>(bufSize), POSIX_FADV_WILLNEED);
    h.Update(block.data(), block.size());
    // Relaxed order is enough: the counter only feeds the progress report and guards no other
    // data.
    done.fetch_add(block.size(), std::memory_order_relaxed);
    return Error();
  });
  if (err) {
    d.err = err;
    return d;
  }
  d.hex = h.HexFinal();
  return d;
}

}  // namespace

unsigned HashThreads(const HashOptions& opts, std::size_t files) {
  // hardware_concurrency may return 0 when the count is unknown. With 8 cores, threads = 0 and 3
  // files, the result is 3.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned n = opts.threads == 0 ? cores : std::min(opts.threads, cores);
  return static_cast<unsigned>(std::min<std::size_t>(n, std::max<std::size_t>(files, 1)));
}

std::vector<FileDigest> HashFiles(const std::vector<std::string>& paths, const HashOptions& opts) {
  std::vector<FileDigest> out(paths.size());
  if (paths.empty()) return out;

  // Largest first, so that one big file started last does not leave the other
  // threads idle at the end.
  std::vector<std::uint64_t> sizes(paths.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    // A path that cannot be examined counts as size 0 and sorts last; its error comes from
    // hashOne.
    if (::stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) sizes[i] = static_cast<std::uint64_t>(st.st_size);
    total += sizes[i];
  }
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });

  const std::size_t bufSize = std::clamp<std::size_t>(opts.bufferSize, 4096, 4u << 20);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::mutex mu;
  std::condition_variable cv;
  // Set to the full count before any thread starts, so that a worker finishing early cannot bring
  // it to zero while others are still to be started.
  unsigned running = HashThreads(opts, paths.size());

  auto work = [&] {
    // One buffer per worker, reused for each file it takes.
    std::unique_ptr<char[]> buf(new char[bufSize]);
    for (;;) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= order.size()) break;
      // Each slot is written by the one thread that took its index.
      out[order[k]] = hashOne(paths[order[k]], buf.get(), bufSize, done);
    }
    // The count changes under the mutex, so the waiting thread cannot miss the last wake-up
    // between its test and its wait.
    std::lock_guard<std::mutex> lock(mu);
    if (--running == 0) cv.notify_all();
  };

  std::vector<std::thread> pool;
  const unsigned n = running;
  pool.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had: fewer workers, or the calling thread alone.
      std::lock_guard<std::mutex> lock(mu);
      --running;
    }
  }
  // Every failed start has lowered the count, so it is 0 here; it goes back to 1 for the decrement
  // at the end of work, which would otherwise wrap around.
  if (pool.empty()) {
    running = 1;
    work();
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    while (running > 0) {
      if (opts.progress) {
        cv.wait_for(lock, opts.progressEvery);
        if (running == 0) break;
        // The callback runs unlocked, so a slow one does not hold up workers that are finishing.
        lock.unlock();
        opts.progress(done.load(std::memory_order_relaxed), total);
        lock.lock();
      } else {
        cv.wait(lock);
      }
    }
  }
  for (std::thread& t : pool) t.join();
  // The last report comes after the joins and so has the final byte count, even when the work
  // ended within the first interval.
  if (opts.progress) opts.progress(done.load(), total);
  return out;
}

}  // namespace orvex::ostool
