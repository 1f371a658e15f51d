#include "core/util/errors.h"

#include <new>
#include <system_error>

namespace kelvory {

const char* error_type(const std::exception& e) {
  if (auto* k = dynamic_cast<const Error*>(&e)) return k->type();
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::logic_error*>(&e)) return "LogicError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

std::string error_text(const std::exception& e) {
  return std::string(error_type(e)) + ": " + e.what();
}

}  // namespace kelvory
