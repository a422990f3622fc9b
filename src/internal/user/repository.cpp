#include "internal/user/repository.hpp"

#include <array>
#include <string>
#include <utility>

#include "internal/models/mapping.hpp"
#include "internal/user/errors.hpp"

namespace quillon::user {
namespace {

namespace mapping = models::mapping;

// The list never reads the password hash.
constexpr std::array<std::string_view, 7> kListColumns{"id",   "created_at",  "updated_at", "email",
                                                       "name", "avatar_path", "roles"};

class Repository : public IUserRepository {
 public:
  explicit Repository(db::Db& database) : database_(database) {}

  Result<models::User> Create(models::User user) override {
    if (auto inserted = mapping::Insert(database_, user); !inserted)
      return std::unexpected(inserted.error());
    return user;
  }

  Result<models::User> CreateUnique(models::User user) override {
    auto done = database_.Transaction([&](db::Tx& tx) -> Result<void> {
      // A second registration of the address waits here until the first commits; its lookup
      // then sees the committed row. Addresses whose hashes collide merely wait for each other.
      if (auto locked = tx.Exec("SELECT pg_advisory_xact_lock(hashtext($1))", {user.Email});
          !locked)
        return std::unexpected(locked.error());
      auto existing = mapping::First<models::User>(tx, "email = $1", {user.Email});
      if (existing) return std::unexpected(ErrEmailTaken);
      if (!Is(existing.error(), db::ErrRecordNotFound)) return std::unexpected(existing.error());
      return mapping::Insert(tx, user);
    });
    if (!done) return std::unexpected(done.error());
    return user;
  }

  Result<models::User> FindByEmail(std::string_view email) override {
    return mapping::First<models::User>(database_, "email = $1", {std::string(email)});
  }

  Result<models::User> FindById(std::uint64_t id) override {
    return mapping::First<models::User>(database_, "id = $1", {std::to_string(id)});
  }

  Result<std::vector<models::User>> FindAll() override {
    return mapping::Find<models::User>(database_,
                                       {.Select = kListColumns, .Order = "created_at desc"});
  }

 private:
  db::Db& database_;
};

}  // namespace

std::unique_ptr<IUserRepository> NewUserRepository(db::Db& database) {
  return std::make_unique<Repository>(database);
}

}  // namespace quillon::user
