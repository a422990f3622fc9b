// The user service: accounts with hashed passwords, lookups and the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "internal/user/iuser_service.hpp"
#include "internal/user/repository.hpp"
#include "platform/error.hpp"

namespace quillon::user {

struct ServiceDeps {
  IUserRepository* Repository = nullptr;
};

class Service : public IUserService {
 public:
  explicit Service(ServiceDeps deps) : repo_(*deps.Repository) {}

  Result<models::User> Create(std::string_view email, std::string_view password) override;
  Result<models::User> CreateUnique(std::string_view email, std::string_view password) override;
  Result<models::User> GetById(std::uint64_t id) override;
  Result<models::User> GetByEmail(std::string_view email) override;
  Result<std::vector<models::User>> GetAll();

 private:
  IUserRepository& repo_;
};

std::unique_ptr<Service> NewUserService(ServiceDeps deps);

}  // namespace quillon::user
