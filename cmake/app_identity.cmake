# The program's reverse-domain name for the installed desktop entry and icons: the same value
# src/common/app_identity.hpp is generated from, so the names agree with the program's own.
set(TC_BUNDLE_ID ${TC_BUNDLE_IDENTIFIER})
