// The scripts the shell puts into every page before any page script: the global API object
// (window.__WEXA__ with core.invoke and event.listen) and the namespaces of the shell's plugins.
#pragma once

#include <string>
#include <vector>

namespace wexa_app_lib {

// The five API scripts in injection order: core, dialog, notification, opener, updater.
std::vector<std::string> api_scripts();

// Runs after them: freezes the object prototype and the API object.
std::string freeze_script();

}  // namespace wexa_app_lib
