# ICU for the full Unicode lower-case mapping of file names (Markdown folder).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(corvenly_core PUBLIC PkgConfig::ICU)
