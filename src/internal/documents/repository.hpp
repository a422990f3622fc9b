// The document store over the shared database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/models/models.hpp"
#include "pkg/db/db.hpp"
#include "pkg/enums/enums.hpp"
#include "platform/error.hpp"

namespace quillon::documents {

// Errors are the database handle's, passed on as it translated them.
class IDocumentRepository {
 public:
  virtual ~IDocumentRepository() = default;
  // Most recently updated first; an empty list for no rows.
  virtual Result<std::vector<models::Document>> GetAll() = 0;
  // A missing row is not an error: the answer is the empty entity (id 0).
  virtual Result<models::Document> GetById(std::uint64_t id) = 0;
  // Most recently updated first. A type the database's enum lacks is the database's error.
  virtual Result<std::vector<models::Document>> GetByType(const enums::DocumentType& type) = 0;
  // The inserted row with its id and timestamps.
  virtual Result<models::Document> Create(std::string title, std::string path,
                                          enums::DocumentType type) = 0;
  // Removes the row by id and gives the document back; an id of 0 is refused before any
  // statement, an id without a row is not an error.
  virtual Result<models::Document> Delete(models::Document document) = 0;
  // True when a project or a document still names the stored file at `path`.
  virtual Result<bool> PathInUse(std::string_view path) = 0;
};

std::unique_ptr<IDocumentRepository> NewDocumentRepository(db::Db& database);

}  // namespace quillon::documents
