// The request record of the document routes; answers are the entity itself.
#pragma once

#include <string>
#include <tuple>

#include "pkg/enums/enums.hpp"
#include "pkg/res/record.hpp"

namespace quillon::documents {

struct DocumentRequest {
  std::string Title;
  std::string Path;
  enums::DocumentType TypeOfDocument;

  static constexpr auto Fields() {
    return std::make_tuple(res::F("title", &DocumentRequest::Title, "required"),
                           res::F("path", &DocumentRequest::Path, "required,filepath"),
                           res::F("typeOfDocument", &DocumentRequest::TypeOfDocument,
                                  "required,oneof=CERTIFICATE DOCUMENT"));
  }
};

}  // namespace quillon::documents
