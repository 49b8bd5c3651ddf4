// Reading the text out of a captured exception.
#include "support/exception_text.h"

namespace tallyloom {

std::string ExceptionText(const std::exception_ptr& thrown, std::string_view otherwise) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(otherwise);
  }
}

}  // namespace tallyloom
