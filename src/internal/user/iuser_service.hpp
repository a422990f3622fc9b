// What other packages (authentication) need of the user store; user::Service implements it.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/models/models.hpp"
#include "platform/error.hpp"

namespace quillon::user {

// Lookups that find nobody fail with db::ErrRecordNotFound, unwrapped.
class IUserService {
 public:
  virtual ~IUserService() = default;

  // Stores a new user with the bcrypt hash of `password` and the role "USER". Does not look at
  // existing addresses.
  virtual Result<models::User> Create(std::string_view email, std::string_view password) = 0;
  // Create, unless the exact address is stored already (ErrEmailTaken). The check and the insert
  // hold a lock on the address, so simultaneous calls for one address store one user.
  virtual Result<models::User> CreateUnique(std::string_view email, std::string_view password) = 0;
  virtual Result<models::User> GetByEmail(std::string_view email) = 0;
  virtual Result<models::User> GetById(std::uint64_t id) = 0;
};

}  // namespace quillon::user
