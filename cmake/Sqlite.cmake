# The engine's own SQLite: the amalgamation that scripts/install-deps builds from Debian's source
# package, compiled into one static library. The system library is not linked: the releases Debian 12
# and 13 ship have the WAL-reset race, which can corrupt a file under the store's own checkpoints.
#
# Every symbol of it is hidden. CPython's `_sqlite3` links the system library, and a copy exported by
# the engine would interpose with it in both directions (whichever came first into the global scope
# would serve both).
set(QUORVANTIS_SQLITE_DIR "" CACHE PATH
    "A folder with sqlite3.c and sqlite3.h (default: the one scripts/install-deps built for its pin)")

# The pin and the minimum live in scripts/install-deps alone; read from there, a checkout builds what
# it installs and refuses what the script refuses.
set(quorvantis_install_deps "${CMAKE_CURRENT_LIST_DIR}/../scripts/install-deps")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${quorvantis_install_deps}")
file(STRINGS "${quorvantis_install_deps}" quorvantis_sqlite_minimum_line REGEX "^sqlite_minimum=")
if(NOT quorvantis_sqlite_minimum_line MATCHES "^sqlite_minimum=(([0-9]+)\\.([0-9]+)\\.([0-9]+))$")
  message(FATAL_ERROR "scripts/install-deps names no minimum SQLite version that cmake/Sqlite.cmake can read: it "
                      "needs one line `sqlite_minimum=<major>.<minor>.<patch>`, such as sqlite_minimum=3.51.3")
endif()
set(QUORVANTIS_SQLITE_MINIMUM "${CMAKE_MATCH_1}")
# As SQLITE_VERSION_NUMBER writes it: 3.51.3 is 3051003.
math(EXPR QUORVANTIS_SQLITE_MINIMUM_NUMBER "${CMAKE_MATCH_2} * 1000000 + ${CMAKE_MATCH_3} * 1000 + ${CMAKE_MATCH_4}")
file(STRINGS "${quorvantis_install_deps}" quorvantis_sqlite_pin_line REGEX "^sqlite_pin=")
string(REGEX MATCH "^sqlite_pin=(([0-9]+(\\.[0-9]+)*)-[0-9A-Za-z.+~]+)$" quorvantis_sqlite_pin_matched
       "${quorvantis_sqlite_pin_line}")
if(NOT quorvantis_sqlite_pin_matched)
  message(FATAL_ERROR "scripts/install-deps pins no SQLite version that cmake/Sqlite.cmake can read: it needs "
                      "one line `sqlite_pin=<upstream version>-<Debian revision>`, such as sqlite_pin=3.53.4-2")
endif()
set(quorvantis_sqlite_pin "${CMAKE_MATCH_1}")
set(quorvantis_sqlite_pin_version "${CMAKE_MATCH_2}")

set(quorvantis_sqlite_dir "${QUORVANTIS_SQLITE_DIR}")
if(quorvantis_sqlite_dir STREQUAL "")
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(quorvantis_cache "$ENV{XDG_CACHE_HOME}/quorvantis")
  else()
    set(quorvantis_cache "$ENV{HOME}/.cache/quorvantis")
  endif()
  # install-deps moves each version's folder into place only once it is complete. It builds the
  # pinned version; once Debian's archive has dropped that, the newest there, whose version it then
  # records in `sqlite-<pin>.fallback`. Other versions in the shared cache belong to other pins.
  set(quorvantis_sqlite_pinned "${quorvantis_cache}/sqlite-${quorvantis_sqlite_pin_version}")
  set(quorvantis_sqlite_fallback "${quorvantis_cache}/sqlite-${quorvantis_sqlite_pin}.fallback")
  if(EXISTS "${quorvantis_sqlite_pinned}/sqlite3.c" AND EXISTS "${quorvantis_sqlite_pinned}/sqlite3.h")
    set(quorvantis_sqlite_dir "${quorvantis_sqlite_pinned}")
  elseif(EXISTS "${quorvantis_sqlite_fallback}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${quorvantis_sqlite_fallback}")
    file(STRINGS "${quorvantis_sqlite_fallback}" quorvantis_sqlite_chosen LIMIT_COUNT 1)
    set(quorvantis_sqlite_chosen_dir "${quorvantis_cache}/sqlite-${quorvantis_sqlite_chosen}")
    if(NOT quorvantis_sqlite_chosen MATCHES "^[0-9]+(\\.[0-9]+)*$"
       OR NOT EXISTS "${quorvantis_sqlite_chosen_dir}/sqlite3.c"
       OR NOT EXISTS "${quorvantis_sqlite_chosen_dir}/sqlite3.h")
      message(FATAL_ERROR "${quorvantis_sqlite_fallback} names SQLite '${quorvantis_sqlite_chosen}' in place of "
                          "the pinned ${quorvantis_sqlite_pin}, but ${quorvantis_sqlite_chosen_dir} holds no "
                          "sqlite3.c and sqlite3.h: run scripts/install-deps, which builds it again")
    endif()
    set(quorvantis_sqlite_dir "${quorvantis_sqlite_chosen_dir}")
  else()
    message(FATAL_ERROR "No SQLite ${quorvantis_sqlite_pin_version} (the version scripts/install-deps pins, "
                        "${quorvantis_sqlite_pin}) in ${quorvantis_cache}: run scripts/install-deps, which builds "
                        "it from Debian's source package (or set QUORVANTIS_SQLITE_DIR to a folder with sqlite3.c "
                        "and sqlite3.h of SQLite ${QUORVANTIS_SQLITE_MINIMUM} or newer)")
  endif()
endif()

file(STRINGS "${quorvantis_sqlite_dir}/sqlite3.h" quorvantis_sqlite_number_line
     REGEX "^#define SQLITE_VERSION_NUMBER +[0-9]+")
string(REGEX MATCH "[0-9]+$" quorvantis_sqlite_number "${quorvantis_sqlite_number_line}")
file(STRINGS "${quorvantis_sqlite_dir}/sqlite3.h" quorvantis_sqlite_version_line
     REGEX "^#define SQLITE_VERSION +\"")
string(REGEX MATCH "[0-9][0-9.]*" quorvantis_sqlite_version "${quorvantis_sqlite_version_line}")
if(NOT quorvantis_sqlite_number OR quorvantis_sqlite_number LESS QUORVANTIS_SQLITE_MINIMUM_NUMBER)
  message(FATAL_ERROR "SQLite in ${quorvantis_sqlite_dir} is ${quorvantis_sqlite_version}: the engine needs "
                      "${QUORVANTIS_SQLITE_MINIMUM} or newer (older releases have the WAL-reset race)")
endif()
message(STATUS "SQLite ${quorvantis_sqlite_version} from ${quorvantis_sqlite_dir}")

add_library(quorvantis_sqlite3 STATIC "${quorvantis_sqlite_dir}/sqlite3.c")
target_include_directories(quorvantis_sqlite3 SYSTEM PUBLIC "${quorvantis_sqlite_dir}")
target_compile_definitions(quorvantis_sqlite3
  PUBLIC
    # The API the engine compiles against matches the library's: a call the library omits fails to
    # compile rather than to link.
    SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_OMIT_LOAD_EXTENSION SQLITE_OMIT_PROGRESS_CALLBACK
    SQLITE_OMIT_DECLTYPE
  PRIVATE
    # Connections are used from several threads, one thread at a time (the store's mutex); the store
    # opens every one without the engine's connection mutex already.
    SQLITE_THREADSAFE=2
    # A double-quoted word is a name, never a string that a misspelt column falls back to.
    SQLITE_DQS=0
    # No global memory counters, so an allocation takes no process-wide mutex.
    SQLITE_DEFAULT_MEMSTATUS=0
    # Deleted content is overwritten, not left in free pages (as Debian's build does): a deleted
    # session's transcript does not linger in the file.
    SQLITE_SECURE_DELETE
    # Every commit is synced before it is reported done, in WAL mode too (SQLite's and Debian's default).
    SQLITE_DEFAULT_SYNCHRONOUS=2 SQLITE_DEFAULT_WAL_SYNCHRONOUS=2)
# Third-party code, at the engine's optimisation: no warnings of ours, no symbol leaves a module.
target_compile_options(quorvantis_sqlite3 PRIVATE -w -fvisibility=hidden)
# The pthread mutexes of the thread-safe build.
target_link_libraries(quorvantis_sqlite3 PUBLIC Threads::Threads m)
set(QUORVANTIS_SQLITE quorvantis_sqlite3)
