# PKCS#11 tokens for kivoimg: Cryptoki through p11-kit; libcrypto only to
# read the public key out of a certificate object.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

add_library(kivo_p11 STATIC ${CMAKE_CURRENT_LIST_DIR}/kivo_p11.cpp)
target_include_directories(kivo_p11 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kivo_p11 PUBLIC PkgConfig::KIVO_P11KIT OpenSSL::Crypto)

# kivoimg signs and checks with token keys through its signing road.
target_link_libraries(kivoimg_core PUBLIC kivo_p11)
