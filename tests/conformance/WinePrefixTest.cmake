# cmake -D SCRIPT=WinePrefix.cmake -D WORK_DIR=... -P WinePrefixTest.cmake
# When WinePrefix.cmake reuses a prefix and when it makes one again, checked
# over a stand-in Wine whose wineboot makes a small prefix at once: one
# prefix, damaged step by step, and what each following run must answer.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(bin "${WORK_DIR}/bin")
set(prefix "${WORK_DIR}/prefix")
file(MAKE_DIRECTORY "${bin}")
file(WRITE "${bin}/version" "wine-1.0 (stand-in)\n")

# wineboot writes a few files, two links and a temporary file, and counts its
# runs in bin/boots; with bin/fail present it stops halfway and fails.
file(WRITE "${bin}/wine" [=[#!/bin/sh
bin=$(dirname "$0")
case "$1" in
  --version) cat "$bin/version"; echo 'a warning' >&2 ;;
  wineboot)
    echo boot >> "$bin/boots"
    system32="$WINEPREFIX/drive_c/windows/system32"
    mkdir -p "$system32" "$WINEPREFIX/drive_c/windows/temp" "$WINEPREFIX/dosdevices"
    printf 'MZ kernel32' > "$system32/kernel32.dll"
    if [ -e "$bin/fail" ]; then exit 1; fi
    printf 'MZ ntdll, longer' > "$system32/ntdll.dll"
    printf 'made' > "$WINEPREFIX/drive_c/windows/temp/setup.log"
    ln -s ../drive_c "$WINEPREFIX/dosdevices/c:"
    ln -s /nonexistent/ttyS0 "$WINEPREFIX/dosdevices/com1"
    for hive in system user userdef; do echo "WINE REGISTRY" > "$WINEPREFIX/$hive.reg"; done ;;
  *) exit 2 ;;
esac
]=])
file(WRITE "${bin}/wineserver" "#!/bin/sh\nexit 0\n")
file(CHMOD "${bin}/wine" "${bin}/wineserver" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(system32 "${prefix}/drive_c/windows/system32")
set(marker "${prefix}/ostrel-prefix-complete.txt")
function(damage what)
  if(what STREQUAL "none")
  elseif(what STREQUAL "remove-dll")
    file(REMOVE "${system32}/kernel32.dll")
  elseif(what STREQUAL "shorten-dll")
    file(WRITE "${system32}/ntdll.dll" "MZ")
  elseif(what STREQUAL "dll-becomes-directory")
    file(REMOVE "${system32}/kernel32.dll")
    file(MAKE_DIRECTORY "${system32}/kernel32.dll")
  elseif(what STREQUAL "remove-system-reg")
    file(REMOVE "${prefix}/system.reg")
  elseif(what STREQUAL "empty-user-reg")
    file(WRITE "${prefix}/user.reg" "")
  elseif(what STREQUAL "rewrite-registry")
    file(APPEND "${prefix}/system.reg" "[Software\\\\Wine] 1\n")
  elseif(what STREQUAL "remove-link")
    file(REMOVE "${prefix}/dosdevices/c:")
  elseif(what STREQUAL "remove-temporary")
    file(REMOVE "${prefix}/drive_c/windows/temp/setup.log")
  elseif(what STREQUAL "add-leftover")
    file(WRITE "${prefix}/drive_c/leftover.txt" "from the old prefix")
    file(REMOVE "${marker}")
  elseif(what STREQUAL "other-wine")
    file(WRITE "${bin}/version" "wine-2.0 (stand-in)\n")
  elseif(what STREQUAL "damage-marker")
    file(APPEND "${marker}" "not a line of a marker\n")
  elseif(what STREQUAL "discard")
    execute_process(COMMAND "${CMAKE_COMMAND}" -D "PREFIX=${prefix}" -D ACTION=discard
      -P "${SCRIPT}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  elseif(what STREQUAL "boot-fails")
    file(WRITE "${bin}/fail" "")
    file(REMOVE "${system32}/kernel32.dll")
  elseif(what STREQUAL "boot-works")
    file(REMOVE "${bin}/fail")
  else()
    message(FATAL_ERROR "no damage ${what}")
  endif()
endfunction()

# name | damage before the run | answer: made, reused or failed
set(steps
  "a first run makes it|none|made"
  "the next run reuses it|none|reused"
  "a dll removed|remove-dll|made"
  "a dll cut short|shorten-dll|made"
  "a dll replaced by a directory|dll-becomes-directory|made"
  "system.reg removed|remove-system-reg|made"
  "user.reg emptied|empty-user-reg|made"
  "a registry file rewritten, as Wine does|rewrite-registry|reused"
  "a link of dosdevices removed|remove-link|made"
  "a temporary file gone|remove-temporary|reused"
  "another Wine version|other-wine|made"
  "a damaged marker|damage-marker|made"
  "discarded after a failed run|discard|made"
  "an unmarked prefix is made from nothing|add-leftover|made"
  "a dll removed, and wineboot fails halfway|boot-fails|failed"
  "the run after it|boot-works|made"
  "and the one after that|none|reused")

set(faults "")
set(boots 0)
foreach(step IN LISTS steps)
  string(REPLACE "|" ";" fields "${step}")
  list(GET fields 0 name)
  list(GET fields 1 what)
  list(GET fields 2 answer)
  damage("${what}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -D "WINE=${bin}/wine" -D "WINESERVER=${bin}/wineserver"
      -D "PREFIX=${prefix}" -P "${SCRIPT}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(boots_before ${boots})
  set(boots 0)
  if(EXISTS "${bin}/boots")
    file(STRINGS "${bin}/boots" boot_lines)
    list(LENGTH boot_lines boots)
  endif()
  if(answer STREQUAL "failed")
    if(status EQUAL 0)
      string(APPEND faults "${name}: should fail, passed:\n${output}\n")
    elseif(EXISTS "${marker}")
      string(APPEND faults "${name}: left a marker behind\n")
    endif()
    continue()
  endif()
  if(NOT status EQUAL 0)
    string(APPEND faults "${name}: should have ${answer} the prefix, failed:\n${output}\n")
    continue()
  endif()
  set(want_boots ${boots_before})
  if(answer STREQUAL "made")
    math(EXPR want_boots "${boots_before} + 1")
  endif()
  set(said ", reused")
  if(answer STREQUAL "made")
    set(said ": made by [^\n]* in [0-9]+ ms")
  endif()
  if(NOT output MATCHES "${said}" OR NOT boots EQUAL want_boots)
    string(APPEND faults "${name}: should have ${answer} the prefix "
      "(wineboot ran ${boots_before} -> ${boots} times), said:\n${output}\n")
  endif()
  if(NOT EXISTS "${marker}")
    string(APPEND faults "${name}: no marker after the run\n")
  endif()
  if(EXISTS "${prefix}/drive_c/leftover.txt" AND answer STREQUAL "made")
    string(APPEND faults "${name}: a file of the old prefix is still there\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
