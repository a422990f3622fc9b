/*
 * Stores documents through the shared mapping helpers, so most methods only choose a filter and an
 * order and pass errors on. A single read treats a missing row as an empty entity, and the
 * service's Delete relies on that by testing for id 0. The path check looks beyond this table,
 * because other records can name the same file.
 */
#include "internal/documents/repository.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/models/mapping.hpp"
#include "internal/models/media_refs.hpp"

namespace quillon::documents {
namespace {

namespace mapping = models::mapping;

class Repository final : public IDocumentRepository {
 public:
  explicit Repository(db::Db& database) : database_(database) {}

  Result<std::vector<models::Document>> GetAll() override {
    return mapping::Find<models::Document>(database_, {.Order = "updated_at desc"});
  }

  Result<models::Document> GetById(std::uint64_t id) override {
    // A list read rather than First: no row must give the empty entity, not not-found.
    auto rows = mapping::Find<models::Document>(database_,
                                                {.Where = "id = $1", .Args = {std::to_string(id)}});
    if (!rows) return std::unexpected(rows.error());
    // The default entity has id 0, which is how callers tell "no such row" from a real document.
    if (rows->empty()) return models::Document{};
    return std::move(rows->front());
  }

  Result<std::vector<models::Document>> GetByType(const enums::DocumentType& type) override {
    // No label of the enum holds a NUL: refused as the database refuses any label it lacks.
    if (!db::Storable(type)) return Fail(fmt::format("documents: no document type {:?}", type));
    return mapping::Find<models::Document>(
        database_, {.Where = "type = $1", .Args = {type}, .Order = "updated_at desc"});
  }

  Result<models::Document> Create(std::string title, std::string path,
                                  enums::DocumentType type) override {
    models::Document document;
    document.Title = std::move(title);
    document.Path = std::move(path);
    document.Type = std::move(type);
    // Insert fills in the id and timestamps on this same object, so it can be returned without a
    // second read.
    if (auto done = mapping::Insert(database_, document); !done)
      return std::unexpected(done.error());
    return document;
  }

  Result<models::Document> Delete(models::Document document) override {
    if (auto done = mapping::Delete(database_, document); !done)
      return std::unexpected(done.error());
    return document;
  }

  // The service's cleanup asks this after its own row is deleted, so true means some other record
  // still needs the file.
  Result<bool> PathInUse(std::string_view path) override {
    return models::MediaPathInUse(database_, path);
  }

 private:
  // Borrowed, so the handle must outlive this object and any cleanup task still using it.
  db::Db& database_;
};

}  // namespace

std::unique_ptr<IDocumentRepository> NewDocumentRepository(db::Db& database) {
  return std::make_unique<Repository>(database);
}

}  // namespace quillon::documents
