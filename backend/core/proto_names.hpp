#pragma once
// How the names of a schema print in debug forms and decode errors: oneof variants and enum
// values in CamelCase ("use_transport_id" -> UseTransportId, "paused" -> Paused), fields in
// snake_case ("deviceId" -> device_id) with the reserved word type as r#type.

#include <string>
#include <string_view>

namespace google::protobuf {
class FieldDescriptor;
}

namespace tavirin {

std::string camel_case(std::string_view name);
std::string printed_field_name(std::string_view name);

// The field name a decode error pairs with its message: a oneof member reports its oneof.
std::string error_field_name(const google::protobuf::FieldDescriptor& field);

}  // namespace tavirin
