# The program's reverse-domain name (TC_BUNDLE_ID) for the installed desktop entry and icons: the same
# value that src/common/app_identity.hpp is made from, so their names agree with the program's own.
set(TC_BUNDLE_ID ${TC_BUNDLE_IDENTIFIER})
