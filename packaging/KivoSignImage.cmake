# kivo_sign_image(): sign a firmware image with kivoimg as part of a build.
#
#   kivo_sign_image(<target> IMAGE <in> KEY <cfg | pem | pkcs11-uri>
#                   OUTPUT <out> SIGNATURE <sig>
#                   [PIN_FILE <file>] [PASS_FILE <file>] [PKCS11_MODULE <path>]
#                   [EXPECT_FINGERPRINT sha256:<hex>] [LOG <file>]
#                   [DETERMINISTIC] [ALLOW_RAW_RSA] [ALLOW_DEMO_KEY] [VERIFY] [ALL])
#
# Adds a custom command that runs `kivoimg sign` and a target <target> that
# depends on its two outputs (part of the default build with ALL). The image
# is signed again when the image or the key file changes, and never
# otherwise. Relative inputs (IMAGE, KEY, PIN_FILE, PASS_FILE) are taken from
# the current source directory, relative outputs (OUTPUT, SIGNATURE) go to
# the current binary directory. A PKCS#11 URI reaches kivoimg as the one
# argument it was given, its ';' included. VERIFY checks the signed image
# with `kivoimg verify` before the outputs are put in place, so a failed
# check leaves nothing that a later build would take as done. A file name
# holding a ';' is refused at configure time (CMake would split it).
# EXPECT_FINGERPRINT refuses any other key (sign and verify); LOG appends a
# line per signature to a signing log (relative: in the binary directory);
# DETERMINISTIC gives the same signed bytes on every build (ALLOW_RAW_RSA
# with a key in a token); ALLOW_DEMO_KEY signs with the public demo key of
# examples/, which is refused otherwise. With VERIFY the log names the
# outputs as signed, <out>.unchecked and <sig>.unchecked; log-check --key
# finds the renamed files by their bytes all the same.

if(CMAKE_VERSION VERSION_LESS 3.13)
  message(FATAL_ERROR "kivo_sign_image() needs CMake 3.13 or later (cmake_parse_arguments(PARSE_ARGV))")
endif()

# The absolute form of path, relative ones taken from base.
function(_kivo_absolute out path base)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${base}/${path}" PARENT_SCOPE)
  endif()
endfunction()

function(kivo_sign_image target)
  cmake_parse_arguments(PARSE_ARGV 1 KSI "VERIFY;ALL;DETERMINISTIC;ALLOW_RAW_RSA;ALLOW_DEMO_KEY"
    "IMAGE;KEY;OUTPUT;SIGNATURE;PIN_FILE;PASS_FILE;PKCS11_MODULE;EXPECT_FINGERPRINT;LOG" "")
  if(KSI_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kivo_sign_image(${target}): unknown arguments: ${KSI_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required IMAGE KEY OUTPUT SIGNATURE)
    if(NOT DEFINED KSI_${required} OR "${KSI_${required}}" STREQUAL "")
      message(FATAL_ERROR "kivo_sign_image(${target}): ${required} is required")
    endif()
  endforeach()
  # A ';' in a file name would split it into two paths in the command and
  # its dependencies (CMake's list separator): refused here, before any
  # directory is made, rather than a build that fails with "no rule".
  set(files IMAGE OUTPUT SIGNATURE PIN_FILE PASS_FILE PKCS11_MODULE)
  if(NOT KSI_KEY MATCHES "^pkcs11:")
    list(APPEND files KEY)
  endif()
  foreach(file IN LISTS files)
    if(DEFINED KSI_${file})
      string(FIND "${KSI_${file}}" ";" semicolon)
      if(NOT semicolon EQUAL -1)
        message(FATAL_ERROR "kivo_sign_image(${target}): ${file} \"${KSI_${file}}\" holds a ';', which CMake "
                            "would split into two paths; rename the file or its directory")
      endif()
    endif()
  endforeach()
  if(NOT TARGET KivoImg::kivoimg)
    message(FATAL_ERROR "kivo_sign_image(${target}): KivoImg::kivoimg is missing; "
                        "the KivoImg package was installed without kivoimg")
  endif()

  set(src ${CMAKE_CURRENT_SOURCE_DIR})
  set(bin ${CMAKE_CURRENT_BINARY_DIR})
  _kivo_absolute(image "${KSI_IMAGE}" ${src})
  _kivo_absolute(out "${KSI_OUTPUT}" ${bin})
  _kivo_absolute(sig "${KSI_SIGNATURE}" ${bin})
  set(depends "${image}")
  # A token URI is passed as it stands; a key file is a path and an input.
  # The URI's ';' is written as $<SEMICOLON>, so that the command lists
  # below keep it inside its one argument.
  if(KSI_KEY MATCHES "^pkcs11:")
    string(REPLACE ";" "$<SEMICOLON>" key "${KSI_KEY}")
  else()
    _kivo_absolute(key "${KSI_KEY}" ${src})
    list(APPEND depends "${key}")
  endif()

  # The options both sign and verify take (paths, never a ';').
  set(opts)
  if(DEFINED KSI_PKCS11_MODULE)
    list(APPEND opts --pkcs11-module "${KSI_PKCS11_MODULE}")
  endif()
  foreach(file PIN_FILE PASS_FILE)
    if(DEFINED KSI_${file})
      _kivo_absolute(path "${KSI_${file}}" ${src})
      string(TOLOWER ${file} option)
      string(REPLACE "_" "-" option ${option})
      list(APPEND opts --${option} "${path}")
    endif()
  endforeach()

  if(DEFINED KSI_EXPECT_FINGERPRINT)
    list(APPEND opts --expect-fingerprint "${KSI_EXPECT_FINGERPRINT}")
  endif()
  # The options only sign takes.
  set(sign_opts)
  foreach(flag DETERMINISTIC ALLOW_RAW_RSA ALLOW_DEMO_KEY)
    if(KSI_${flag})
      string(TOLOWER ${flag} option)
      string(REPLACE "_" "-" option ${option})
      list(APPEND sign_opts --${option})
    endif()
  endforeach()
  if(DEFINED KSI_LOG)
    _kivo_absolute(log "${KSI_LOG}" ${bin})
    list(APPEND sign_opts --log "${log}")
  endif()

  get_filename_component(out_dir "${out}" DIRECTORY)
  get_filename_component(sig_dir "${sig}" DIRECTORY)
  file(MAKE_DIRECTORY "${out_dir}" "${sig_dir}")
  file(RELATIVE_PATH shown "${CMAKE_BINARY_DIR}" "${out}")

  if(KSI_VERIFY)
    # Signed under names of their own, checked, then put in place.
    set(steps
      COMMAND KivoImg::kivoimg sign --key "${key}" ${opts} ${sign_opts} "${image}" "${out}.unchecked"
              "${sig}.unchecked"
      COMMAND KivoImg::kivoimg verify --key "${key}" ${opts} "${out}.unchecked"
      COMMAND ${CMAKE_COMMAND} -E rename "${out}.unchecked" "${out}"
      COMMAND ${CMAKE_COMMAND} -E rename "${sig}.unchecked" "${sig}")
  else()
    set(steps COMMAND KivoImg::kivoimg sign --key "${key}" ${opts} ${sign_opts} "${image}" "${out}" "${sig}")
  endif()
  add_custom_command(OUTPUT "${out}" "${sig}"
    ${steps}
    DEPENDS ${depends}
    COMMENT "Signing ${shown} with kivoimg"
    VERBATIM)

  set(all)
  if(KSI_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS "${out}" "${sig}")
endfunction()
