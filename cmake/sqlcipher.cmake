# SQLCipher 4.5.5 compiled from the npm amalgamation (third_party/node_modules).
set(SQLCIPHER_DIR ${PROJECT_SOURCE_DIR}/third_party/node_modules/@commapp/sqlcipher-amalgamation/src)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "sqlcipher sources missing: run scripts/setup.sh (npm ci in third_party)")
endif()

add_library(sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_TEMP_STORE=2
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_FTS3
    SQLITE_ENABLE_FTS3_PARENTHESIS
    SQLITE_ENABLE_RTREE
    SQLITE_ENABLE_STAT4
    SQLITE_ENABLE_JSON1
    SQLITE_DEFAULT_FOREIGN_KEYS=1
    SQLITE_THREADSAFE=1
    SQLITE_OMIT_LOAD_EXTENSION=0)
target_compile_options(sqlcipher PRIVATE -O2 -w)
set_target_properties(sqlcipher PROPERTIES C_STANDARD 11)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads m dl)
# Keep our copy's symbols out of the dynamic table: WebKitGTK loads the
# system libsqlite3 and must not bind to this one.
target_link_options(sqlcipher INTERFACE -Wl,--exclude-libs,libsqlcipher.a)
