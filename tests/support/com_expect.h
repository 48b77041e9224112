// GoogleTest checks of COM results: an HRESULT printed in hex, as every
// Windows document and error lookup shows it, and an object's reference count.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace com_expect {

inline std::string hresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

inline ::testing::AssertionResult hresultEquals(const char* actualExpression,
                                                const char* expectedExpression, HRESULT actual,
                                                HRESULT expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actualExpression << " gave " << hresultText(actual) << ", expected "
           << expectedExpression << " (" << hresultText(expected) << ")";
}

// The count the object reports, left as it was.
inline ULONG refCountOf(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

}  // namespace com_expect

#define EXPECT_HR(actual, expected) \
    EXPECT_PRED_FORMAT2(::com_expect::hresultEquals, actual, expected)
#define ASSERT_HR(actual, expected) \
    ASSERT_PRED_FORMAT2(::com_expect::hresultEquals, actual, expected)
#define EXPECT_REF(object, expected) \
    EXPECT_EQ(::com_expect::refCountOf(object), static_cast<ULONG>(expected)) << #object
