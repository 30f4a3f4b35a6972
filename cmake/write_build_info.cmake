# Writes the build description <share>/Info.plist: the bundle identifier, the version, and the commit
# the tree was built from (left out when git cannot tell, for example in a copy without .git). Run
# at every build; the file is rewritten only when its content changes.
#
# cmake -DSOURCE_DIR=... -DOUTPUT=... -DIDENTIFIER=... -DVERSION=... -P write_build_info.cmake
execute_process(
    COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "")
endif()

set(text "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
	<key>CFBundleIdentifier</key>
	<string>${IDENTIFIER}</string>
	<key>CFBundleShortVersionString</key>
	<string>${VERSION}</string>
")
if(commit)
    string(APPEND text "	<key>TCBuildCommit</key>
	<string>${commit}</string>
")
endif()
string(APPEND text "</dict>
</plist>
")

set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
endif()
