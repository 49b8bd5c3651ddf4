// The text of a captured exception, for a standard exception and for anything else thrown.
#include "support/exception_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallyloom {
namespace {

TEST(ExceptionText, StandardExceptionsSayWhatElseTheGivenText) {
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("no memory left")), "other"),
            "no memory left");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42), "unknown failure"), "unknown failure");
}

}  // namespace
}  // namespace tallyloom
