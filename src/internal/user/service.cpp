#include "internal/user/service.hpp"

#include <string>

#include "pkg/enums/enums.hpp"
#include "pkg/password/password.hpp"

namespace quillon::user {
namespace {

// A new account: the hash (never the password) and the role "USER" alone.
Result<models::User> newUser(std::string_view email, std::string_view password) {
  auto hash = password::Encode(password);
  if (!hash) return std::unexpected(hash.error());
  models::User u;
  u.Email = std::string(email);
  u.Password = std::move(*hash);
  u.Roles = std::vector<enums::Role>{enums::RoleUser};
  return u;
}

}  // namespace

Result<models::User> Service::Create(std::string_view email, std::string_view password) {
  auto u = newUser(email, password);
  if (!u) return u;
  return repo_.Create(std::move(*u));
}

Result<models::User> Service::CreateUnique(std::string_view email, std::string_view password) {
  // Hashed before the lock is taken: bcrypt is the slow part and needs no lock.
  auto u = newUser(email, password);
  if (!u) return u;
  return repo_.CreateUnique(std::move(*u));
}

Result<models::User> Service::GetById(std::uint64_t id) { return repo_.FindById(id); }

Result<models::User> Service::GetByEmail(std::string_view email) {
  return repo_.FindByEmail(email);
}

Result<std::vector<models::User>> Service::GetAll() { return repo_.FindAll(); }

std::unique_ptr<Service> NewUserService(ServiceDeps deps) {
  return std::make_unique<Service>(deps);
}

}  // namespace quillon::user
