// The record's constructor lives with the discovery it runs.
#include "base/error_report.h"

#include "base/file_path.h"
#include "identity/product_version.h"
#include "identity/registry.h"

ErrorReport::ErrorReport() : product_version("unknown"), product_build("unknown"), dry_run(false) {
  // product_root always ends in a separator, so the append adds none.
  temp_dir = file_system_path(product_root()) / "PrivateTemp";
  discover_product_version(*this);
  content_type_id = "1";
}
