#include "internal/models/models.hpp"

#include "pkg/res/res.hpp"

namespace quillon::models {

boost::json::value ToJson(const User& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const Category& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const StackItem& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const Project& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const Document& v) { return res::RecordToJson(v); }

}  // namespace quillon::models
