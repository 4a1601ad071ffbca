// Downloads a large installer from the HTTPS fixture on loopback and prints
// its peak memory and its throughput against `openssl dgst -sha256` of the
// same file. Usage: update_download_bench [MiB] (default 1024).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qmrnupd/update_client.h"
#include "update_manifests.h"
#include "update_server.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

double mib(std::uint64_t bytes) { return bytes / 1048576.0; }

// Linux gives ru_maxrss in KiB, as a high-water mark of the whole process that never falls. Two
// readings therefore show how far the work between them raised the peak, not how much it
// allocated.
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs `openssl dgst -sha256 file` with its output in `out`; returns seconds.
double openssl_dgst(const fs::path& file, const fs::path& out, std::string& digest) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string f = file.string();
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"), f.data(),
                  nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // A failed spawn leaves -1 here, so the one check of status below covers a program that cannot
  // start as well as a non-zero exit.
  int status = -1;
  if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out);
  std::string line((std::istreambuf_iterator<char>(in)), {});
  // The digest follows the last "= " of a line such as SHA2-256(file)= hex. Searching from the end
  // keeps a path that itself holds "= " from being cut in the wrong place, and taking 64
  // characters drops the newline.
  const auto eq = line.rfind("= ");
  digest = eq == std::string::npos ? "" : line.substr(eq + 2, 64);
  if (status != 0 || digest.size() != 64) throw std::runtime_error("openssl dgst failed: " + line);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in MiB and the shift by 20 makes it bytes: 1024 becomes 1073741824.
  const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;
  updfix::test_ca_dir();
  updfix::TempDir tmp;
  const fs::path source = tmp.path() / "served.exe";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // A xorshift generator with a fixed start writes the same bytes on each run. The start must
    // not be zero, because shifts and XORs of zero yield only zero.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size; done += 8 * block.size()) {
      for (auto& w : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(8 * block.size(), size - done)));
    }
  }
  std::string digest;
  openssl_dgst(source, tmp.path() / "dgst.txt", digest);  // warms the page cache
  // The time of this second run is the one reported. Its digest also goes into the manifest, so
  // download() is held to a hash it did not compute itself.
  const double dgst_secs = openssl_dgst(source, tmp.path() / "dgst.txt", digest);

  updfix::SigningKey tech, customer;
  updfix::UpdateServer server;
  const auto feeds = updfix::test_feeds(server.base(), tech, customer);
  updfix::Reply reply;
  reply.file = source;
  server.serve("/vyn-tech/Setup-5.2.0.exe", reply);
  vyn::json m = updfix::unsigned_manifest(feeds, "vyntech");
  m["sha256"] = digest;
  m["size"] = size;
  updfix::sign(m, "vyntech", feeds, tech);
  const auto verified = qmrnupd::verify("vyntech", m, feeds);

  // The server runs in this process, so its memory is part of both readings.
  const long rss_before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  const fs::path got = qmrnupd::download(verified, tmp.path() / "dest");
  const double dl_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = peak_rss_kib();

  std::printf("update download: %.0f MiB installer over HTTPS on 127.0.0.1 (server in-process)\n", mib(size));
  std::printf("  openssl dgst -sha256: %6.2f s  %7.1f MiB/s\n", dgst_secs, mib(size) / dgst_secs);
  std::printf("  download():           %6.2f s  %7.1f MiB/s  (%s, %.0f MiB)\n", dl_secs, mib(size) / dl_secs,
              got.filename().c_str(), mib(fs::file_size(got)));
  // Over the same file the ratio of speeds is the inverse ratio of times: 2 s for openssl and 4 s
  // for the download print 0.50, half the speed.
  std::printf("  throughput ratio download / openssl dgst: %.2f\n", dgst_secs / dl_secs);
  std::printf("  peak RSS (ru_maxrss): %.1f MiB before the download, %.1f MiB after\n", rss_before / 1024.0,
              rss_after / 1024.0);
  return 0;
}
