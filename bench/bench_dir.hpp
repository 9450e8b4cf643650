// A private directory for one benchmark program, removed when the program ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace wexa_bench {

// `name`-XXXXXX under the temporary directory, made on first use.
inline const std::filesystem::path& bench_dir(const char* name) {
    struct Dir {
        std::filesystem::path path;
        explicit Dir(const char* n) {
            std::string tmpl =
                (std::filesystem::temp_directory_path() / (std::string(n) + "-XXXXXX")).string();
            if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
            path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir d(name);
    return d.path;
}

}  // namespace wexa_bench
