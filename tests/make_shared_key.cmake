# Run by the CTest fixture test kivo_shared_key: make the one RSA-2048 key
# that the tests of this run check against openssl.
#   cmake -DOPENSSL=<openssl> -DKEY_DIR=<directory> -P make_shared_key.cmake
# key.pem (private, readable by its owner only) and key.pub.pem.
if(NOT OPENSSL OR NOT KEY_DIR)
  message(FATAL_ERROR "make_shared_key.cmake needs -DOPENSSL=... and -DKEY_DIR=...")
endif()
file(REMOVE_RECURSE "${KEY_DIR}")
file(MAKE_DIRECTORY "${KEY_DIR}")
execute_process(COMMAND "${OPENSSL}" genrsa -out "${KEY_DIR}/key.pem" 2048
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openssl genrsa failed (${rc}): ${err}")
endif()
execute_process(COMMAND "${OPENSSL}" rsa -in "${KEY_DIR}/key.pem" -pubout -out "${KEY_DIR}/key.pub.pem"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openssl rsa -pubout failed (${rc}): ${err}")
endif()
message(STATUS "shared test key: ${KEY_DIR}/key.pem")
