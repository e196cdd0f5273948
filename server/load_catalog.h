// Reading the known set that the command line names, at start-up and at
// every reload.
#pragma once

#include <memory>
#include <ostream>

#include "server/catalog.h"
#include "server/loader.h"
#include "server/options.h"

namespace hashsift_server {

// Reads every source of options into a new frozen catalog and logs the
// summary (and the rejected lines) to log. Throws LoadError.
std::shared_ptr<const HashCatalog> load_catalog(const Options& options, std::ostream& log);

}  // namespace hashsift_server
