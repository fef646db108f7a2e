#include <gtest/gtest.h>

#include <string>

#include "vocabulary.pb.h"

namespace {

// The chosen oneof member is written even when its text is empty.
TEST(Schema, TaErrorWritesEmptyChosenText) {
    voc::TaError error;
    error.set_other("");
    std::string bytes;
    ASSERT_TRUE(error.SerializeToString(&bytes));
    EXPECT_EQ(bytes, std::string("\x12\x00", 2));
}

}  // namespace
