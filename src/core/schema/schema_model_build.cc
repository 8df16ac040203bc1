#include "core/model/schema_model.h"

namespace quillmark {

// Stage placeholder until the schema front end lands.
SchemaModel SchemaModel::Build(std::string_view) { return SchemaModel({}, {}, 0); }

}  // namespace quillmark
