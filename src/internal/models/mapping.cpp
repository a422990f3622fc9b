// The Runner. The rest of the layer is split by role: mapping_table (the tables, their codecs and
// row reading), mapping_read (First, Find, preloads), mapping_write (inserts, saves, deletes,
// join-table changes).
#include "internal/models/mapping.hpp"

namespace quillon::models::mapping {

Result<pqxx::result> Runner::Exec(std::string_view sql, const db::Params& params) const {
  return tx_ != nullptr ? tx_->Exec(sql, params) : db_->Exec(sql, params);
}

Result<pqxx::row> Runner::QueryOne(std::string_view sql, const db::Params& params) const {
  return tx_ != nullptr ? tx_->QueryOne(sql, params) : db_->QueryOne(sql, params);
}

Result<void> Runner::Atomically(const std::function<Result<void>(db::Tx&)>& fn) const {
  return tx_ != nullptr ? fn(*tx_) : db_->Transaction(fn);
}

}  // namespace quillon::models::mapping
