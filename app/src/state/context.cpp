/*
 * Assembles the application context from constants, generated parts and the caller's asset table,
 * and runs that work on a thread whose stack size the caller chooses. The calling thread waits for
 * the helper, so the job they share needs no lock. Failures travel back as results, with
 * exceptions turned into text on the way; only the outermost function prints them and ends the
 * process.
 */
#include "app/src/state/context.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "app/src/state/update_settings.hpp"
#include "app/src/webview/api_scripts.hpp"
#include "app/src/webview/csp.hpp"

namespace wexa_app_lib {
namespace {

// Projects the point onto the line and clamps to the ends. For (13, 4) and the segment (0, 0) to
// (10, 0), t is 1.3, cut to 1, so the distance is measured to (10, 0) and is 5. The two ends must
// differ, or the division is by zero.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    double cx = ax + t * dx - px, cy = ay + t * dy - py;
    return std::sqrt(cx * cx + cy * cy);
}

// The product icon at 32 x 32: a light "W" on a dark rounded square over black, fully opaque.
Icon make_icon() {
    Icon icon;
    icon.rgba.resize(32 * 32 * 4);
    // Five corner points joined in order give the four strokes of the letter.
    const double w[5][2] = {{7, 10}, {11, 22}, {16, 13}, {21, 22}, {25, 10}};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double px = x + 0.5, py = y + 0.5;
            // Rounded square 1..31 with corner radius 7.
            double qx = std::fabs(px - 16) - 8, qy = std::fabs(py - 16) - 8;
            // Distance from the inner square that remains when the radius is taken off the
            // half-width: 15 - 7 = 8 around the centre 16. Pixel (1, 1) has 6.5 on both axes,
            // about 9.2 in all, and falls outside; pixel (1, 16) has 6.5 on one axis only and is
            // inside.
            double outside =
                std::sqrt(std::fmax(qx, 0) * std::fmax(qx, 0) + std::fmax(qy, 0) * std::fmax(qy, 0));
            bool in_square = outside <= 7;
            double d = 1e9;
            for (int i = 0; i < 4; ++i)
                d = std::fmin(d, segment_distance(px, py, w[i][0], w[i][1], w[i + 1][0], w[i + 1][1]));
            Rgba c{0, 0, 0, 255};
            if (in_square) c = d <= 1.4 ? Rgba{242, 242, 247, 255} : Rgba{21, 21, 28, 255};
            auto* p = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = c.a;
        }
    }
    return icon;
}

// Lives on the stack of `inner` and borrows the table and builder; this holds because `inner`
// joins the thread before it returns.
struct ThreadJob {
    const assets::Table* table;
    const std::function<wexa_base::Result<Context, std::string>(const assets::Table&)>* builder;
    std::optional<wexa_base::Result<Context, std::string>> result;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    // An exception that left a thread's start function would terminate the process, so each one
    // becomes a failed result.
    try {
        job->result.emplace((*job->builder)(*job->table));
    } catch (const std::exception& e) {
        job->result.emplace(wexa_base::fail(std::string(e.what())));
    } catch (...) {
        job->result.emplace(wexa_base::fail(std::string("unknown failure")));
    }
    return nullptr;
}

}  // namespace

wexa_base::Result<SemVer, std::string> parse_version(std::string_view text) {
    SemVer v;
    unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return wexa_base::fail("bad version: " + std::string(text));
        // A lone "0" is fine, but a leading zero as in "1.02.3" is refused.
        if (text[i] == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9')
            return wexa_base::fail("bad version: " + std::string(text));
        unsigned long n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            n = n * 10 + static_cast<unsigned long>(text[i] - '0');
            // Checked after each digit, so the value is refused as soon as it no longer fits the
            // field: 4294967295 passes, 4294967296 does not.
            if (n > 0xFFFFFFFFul) return wexa_base::fail("bad version: " + std::string(text));
            ++i;
        }
        *parts[k] = static_cast<unsigned>(n);
        if (k < 2) {
            if (i >= text.size() || text[i] != '.')
                return wexa_base::fail("bad version: " + std::string(text));
            ++i;
        }
    }
    if (i != text.size() && text[i] != '-' && text[i] != '+')
        return wexa_base::fail("bad version: " + std::string(text));
    return v;
}

nlohmann::json updater_settings() {
    // The JSON library turns a list of pairs that start with a string into an object, while the
    // single string in braces for "endpoints" becomes an array of one.
    return {
        {"endpoints", {std::string(updates::kUpdateBase) + "/stable/latest.json"}},
        {"pubkey", std::string(updates::kUpdatePubkey)},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}},
    };
}

wexa_base::Result<Context, std::string> build_context(const assets::Table& table) {
    Context ctx;
    ctx.config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
    ctx.config.windows.push_back(WindowConfig{});
    ctx.config.security.csp = csp::policy();
    ctx.config.plugins = {{"updater", updater_settings()}};

    WEXA_TRY(auto version, parse_version(kVersion));
    ctx.package = PackageInfo{
        "WEXA", version, "", "WEXA: end-to-end encrypted messenger (desktop + Android test app)", "wexa-app"};
    ctx.default_icon = make_icon();
    WEXA_TRY(ctx.permissions, permissions::build());
    ctx.assets = table;
    ctx.api_scripts = api_scripts();
    return ctx;
}

namespace generated {

wexa_base::Result<Context, Error> inner(
    const assets::Table& table,
    const std::function<wexa_base::Result<Context, std::string>(const assets::Table&)>& builder,
    std::size_t stack_bytes) {
    ThreadJob job{&table, &builder, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    // No thread exists in this case, so there is nothing to join.
    if (rc != 0) return wexa_base::fail(Error{Failure::Thread, std::strerror(rc)});
    // After the join the helper no longer touches `job`, and its result can be read and moved out.
    pthread_join(tid, nullptr);
    if (!job.result || !job.result->ok())
        return wexa_base::fail(Error{Failure::Build, job.result ? job.result->error() : "no result"});
    return std::move(*job.result).value();
}

Context inner_or_exit(
    const assets::Table& table,
    const std::function<wexa_base::Result<Context, std::string>(const assets::Table&)>& builder,
    std::size_t stack_bytes) {
    auto ctx = inner(table, builder, stack_bytes);
    if (ctx.ok()) return std::move(ctx).value();
    if (ctx.error().kind == Failure::Thread) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ctx.error().text.c_str());
        // _Exit runs no destructors or exit handlers and need not flush streams, hence the
        // explicit flush. Both kinds of failure end with status 101.
        std::fflush(stderr);
        std::_Exit(101);
    }
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 ctx.error().text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace generated

}  // namespace wexa_app_lib
