// The users table.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "pkg/db/db.hpp"
#include "platform/error.hpp"

namespace quillon::user {

class IUserRepository {
 public:
  virtual ~IUserRepository() = default;

  // Inserts `user`; the result holds its id and timestamps.
  virtual Result<models::User> Create(models::User user) = 0;
  // Create in one transaction with a lookup of the address, both under a transaction-scoped
  // advisory lock on the address: ErrEmailTaken when a row with that exact email exists.
  virtual Result<models::User> CreateUnique(models::User user) = 0;
  // Exact, case-sensitive match; db::ErrRecordNotFound when there is none.
  virtual Result<models::User> FindByEmail(std::string_view email) = 0;
  virtual Result<models::User> FindById(std::uint64_t id) = 0;
  // Every user without the password column, newest first; empty when there are none.
  virtual Result<std::vector<models::User>> FindAll() = 0;
};

std::unique_ptr<IUserRepository> NewUserRepository(db::Db& database);

}  // namespace quillon::user
