// Declares the record schema type so headers can declare a record's `json_schema_of` without the engine.
#pragma once

namespace pelk {

template <class R>
struct JsonRecordSchema;

}  // namespace pelk
