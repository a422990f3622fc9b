/*
 * Counts sign-in attempts per key in fixed windows and combines two such counters, by e-mail
 * address and by client. Each counter keeps its entries in a list ordered by opening time and an
 * index from digest to list position; the two change together under the mutex. Admit takes a place
 * in both counters and returns an Attempt, whose outcome decides what is given back: Failed keeps
 * both counts, Succeeded clears the address and refunds the client, and destruction without either
 * refunds both.
 */
#include "internal/auth/throttle.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace quillon::auth {

FailureCounter::FailureCounter(int limit, ThrottleClock::duration window, std::size_t max_keys)
    : limit_(limit), window_(window), max_keys_(max_keys) {}

FailureCounter::Digest FailureCounter::digest(std::string_view key) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d.data());
  return d;
}

std::size_t FailureCounter::DigestHash::operator()(const Digest& d) const {
  std::size_t h = 0;  // the digest is already uniform: any of its words will do
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::expected<void, ThrottleClock::duration> FailureCounter::Take(std::string_view key,
                                                                  ThrottleClock::time_point now) {
  if (limit_ <= 0) return {};
  const Digest d = digest(key);  // outside the lock
  std::lock_guard lock(mu_);
  // Windows open in time order, so the ended ones are at the front.
  while (!order_.empty() && order_.front().opened + window_ <= now) {
    // The index goes first, because its key is read from the list entry that is then popped.
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  auto found = index_.find(d);
  if (found != index_.end() && found->second->opened + window_ <= now) {
    // Ended, though callers racing with slightly older clocks kept it off the front.
    order_.erase(found->second);
    index_.erase(found);
    found = index_.end();
  }
  if (found == index_.end()) {
    // Only a new key can push out the oldest one. The empty check covers a max_keys of 0.
    if (order_.size() >= max_keys_ && !order_.empty()) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{.key = d, .count = 0, .opened = now});
    found = index_.emplace(d, std::prev(order_.end())).first;
  }
  Entry& e = *found->second;
  // With a limit of 5 and a 15-minute window opened at 12:00, a sixth attempt at 12:04 is refused
  // with 11 minutes to wait. A refusal changes neither count nor window, so retrying does not
  // lengthen the wait.
  if (e.count >= limit_) return std::unexpected(e.opened + window_ - now);
  ++e.count;
  return {};
}

void FailureCounter::Refund(std::string_view key) { release(key, false); }

void FailureCounter::Clear(std::string_view key) { release(key, true); }

void FailureCounter::release(std::string_view key, bool all) {
  if (limit_ <= 0) return;
  const Digest d = digest(key);
  std::lock_guard lock(mu_);
  auto found = index_.find(d);
  // The key may be gone already, its window ended or its place evicted, and then nothing is left
  // to take back.
  if (found == index_.end()) return;
  // A refund takes 3 to 2 and keeps the entry; from 1 it reaches 0 and the entry goes.
  if (!all && --found->second->count > 0) return;
  order_.erase(found->second);
  index_.erase(found);
}

std::size_t FailureCounter::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

LoginThrottle::LoginThrottle(const config::AuthConfig& conf, std::size_t max_keys)
    : emails_(conf.LoginFailuresPerEmail, conf.LoginFailureWindow, max_keys),
      clients_(conf.LoginFailuresPerClient, conf.LoginFailureWindow, max_keys) {}

std::expected<LoginThrottle::Attempt, std::chrono::seconds> LoginThrottle::Admit(
    std::string_view email, std::string_view client, ThrottleClock::time_point now) {
  // Whole seconds rounded up, so a client that waits as told is admitted.
  auto seconds = [](ThrottleClock::duration wait) {
    return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
  };
  if (auto taken = clients_.Take(client, now); !taken)
    return std::unexpected(seconds(taken.error()));
  if (auto taken = emails_.Take(email, now); !taken) {
    // The client's place was taken just above; a refusal by address must not use it up.
    clients_.Refund(client);
    return std::unexpected(seconds(taken.error()));
  }
  return Attempt(this, email, client);
}

LoginThrottle::Attempt::Attempt(LoginThrottle* owner, std::string_view email,
                                std::string_view client)
    : owner_(owner), email_(email), client_(client) {}

// The moved-from attempt loses its owner, so its destructor does not refund the same places again.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      email_(std::move(other.email_)),
      client_(std::move(other.client_)) {}

LoginThrottle::Attempt::~Attempt() {
  if (owner_ == nullptr) return;
  owner_->emails_.Refund(email_);
  owner_->clients_.Refund(client_);
}

void LoginThrottle::Attempt::Failed() { owner_ = nullptr; }

void LoginThrottle::Attempt::Succeeded() {
  if (owner_ == nullptr) return;
  owner_->emails_.Clear(email_);
  owner_->clients_.Refund(client_);
  owner_ = nullptr;
}

}  // namespace quillon::auth
