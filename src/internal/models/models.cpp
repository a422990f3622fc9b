/*
 * Forwards each entity to the shared record writers, either as a JSON value or as text appended to
 * the caller's string. A field absent from an entity's Fields() table, such as the password hash,
 * therefore reaches neither form, and adding one there exposes it in both.
 */
#include "internal/models/models.hpp"

#include "pkg/res/res.hpp"

namespace quillon::models {

boost::json::value ToJson(const User& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const Category& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const StackItem& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const Project& v) { return res::RecordToJson(v); }
boost::json::value ToJson(const Document& v) { return res::RecordToJson(v); }

void AppendJson(std::string& out, const User& v) { res::AppendRecord(out, v); }
void AppendJson(std::string& out, const Category& v) { res::AppendRecord(out, v); }
void AppendJson(std::string& out, const StackItem& v) { res::AppendRecord(out, v); }
void AppendJson(std::string& out, const Project& v) { res::AppendRecord(out, v); }
void AppendJson(std::string& out, const Document& v) { res::AppendRecord(out, v); }

}  // namespace quillon::models
