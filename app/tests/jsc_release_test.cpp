#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// WebKit's UI side creates and drops JavaScript engines of its own (script results, the automation
// session). Dropping one runs the engine's shared_ptr releases: they must be the engine's own code,
// never this program's sanitizer-instrumented copies, which abort on the engine's untyped objects.
TEST(JscRelease, EngineCreatedAndDroppedInProcess) {
    auto held = std::make_shared<std::string>("this program's own shared_ptr use");
    for (int round = 0; round < 2; ++round) {
        JSCContext* ctx = jsc_context_new();
        JSCValue* v = jsc_context_evaluate(ctx, "[1, 2, 3].map(x => x * 2).join(',')", -1);
        char* s = jsc_value_to_string(v);
        EXPECT_STREQ(s, "2,4,6");
        g_free(s);
        g_object_unref(v);
        g_object_unref(ctx);
    }
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
