// The login bound: how many bcrypt hashes of cost 10 this machine makes per second with every
// core busy at once. Prints one number, hashes per second.
//
//   bcrypt_rate SECONDS [THREADS]
//
// THREADS defaults to the number of cores. Each thread has its own work area, as the service's
// request threads do, and hashes one fixed password with one fixed salt in a loop.
#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long kCost = 10;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  unsigned threads =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  if (seconds <= 0 || threads == 0) {
    std::fprintf(stderr, "bcrypt_rate: SECONDS and THREADS must be positive\n");
    return 2;
  }

  const char salt_bytes[16] = {'b', 'e', 'n', 'c', 'h', '-', 's', 'a',
                               'l', 't', '-', 'b', 'y', 't', 'e', 's'};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, salt_bytes, sizeof salt_bytes, setting, sizeof setting) ==
      nullptr) {
    std::perror("crypt_gensalt_rn");
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<unsigned long> counts(threads, 0);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      auto area = std::make_unique<crypt_data>();  // 32 KiB: too big for a small stack
      while (!stop.load(std::memory_order_relaxed)) {
        if (crypt_rn("bench password", setting, area.get(), sizeof(crypt_data)) == nullptr) {
          failed = true;
          return;
        }
        ++counts[i];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  // Hashes still running at the stop count, so the time runs until the last one ended.
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::perror("crypt_rn");
    return 1;
  }
  unsigned long total = 0;
  for (unsigned long c : counts) total += c;
  std::printf("%.1f\n", static_cast<double>(total) / took);
  return 0;
}
