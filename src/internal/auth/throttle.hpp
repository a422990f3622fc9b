// Limits on failed sign-ins, so that passwords cannot be guessed at the speed of the hasher.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"

namespace quillon::auth {

using ThrottleClock = std::chrono::steady_clock;

// Failures per key in a fixed window that opens with the key's first failure. An admitted
// attempt counts as a failure at once, until Refund takes it back: checking first and counting
// after the hash would let a burst of parallel guesses all pass the check. Keys are held as
// SHA-256 digests, so each costs the same whatever its length; past `max_keys` the key whose
// window opened first is forgotten. Each call holds the lock for a few map operations.
class FailureCounter {
 public:
  // A `limit` of 0 admits everything and keeps nothing.
  FailureCounter(int limit, ThrottleClock::duration window, std::size_t max_keys);

  // Admits an attempt and counts it, or, when the key's window already holds `limit`, answers
  // the time until that window ends.
  std::expected<void, ThrottleClock::duration> Take(std::string_view key,
                                                    ThrottleClock::time_point now);
  // Takes back one admitted attempt that did not fail.
  void Refund(std::string_view key);
  // Forgets the key's failures.
  void Clear(std::string_view key);

  std::size_t Size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  struct Entry {
    Digest key;
    int count;
    ThrottleClock::time_point opened;
  };
  using Order = std::list<Entry>;  // oldest window first

  static Digest digest(std::string_view key);
  // Takes back one attempt, or all of them; a key left with none is forgotten.
  void release(std::string_view key, bool all);

  const int limit_;
  const ThrottleClock::duration window_;
  const std::size_t max_keys_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<Digest, Order::iterator, DigestHash> index_;
};

// The two limits of the sign-in route: per e-mail address, as the service compares it (exactly
// as sent), and per client address.
class LoginThrottle {
 public:
  static constexpr std::size_t kMaxKeys = 10'000;

  explicit LoginThrottle(const config::AuthConfig& conf, std::size_t max_keys = kMaxKeys);

  // An admitted attempt. Unless Failed or Succeeded is called, it is taken back when it ends, so
  // an attempt cut short by a fault or a database error counts as no failure.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // The credentials were wrong: the attempt stays counted for both keys.
    void Failed();
    // The sign-in succeeded: the address's failures are forgotten. The client's are not, only
    // this attempt is taken back, or one account of the guesser's own would reset its count.
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string_view email, std::string_view client);
    LoginThrottle* owner_;  // null once the outcome is settled
    std::string email_, client_;
  };

  // The attempt, or the whole seconds (at least 1) to wait before the next one is admitted.
  std::expected<Attempt, std::chrono::seconds> Admit(std::string_view email,
                                                     std::string_view client,
                                                     ThrottleClock::time_point now);

 private:
  FailureCounter emails_;
  FailureCounter clients_;
};

}  // namespace quillon::auth
