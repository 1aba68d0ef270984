# Builds the page into OUT with the front end's own Vite:
#   cmake -DNODE=<node> -DWEB=<web folder> -DOUT=<output folder> -P build_web.cmake
# The type check is the test run's job (`npm run build --prefix web`); here only the bundle is made.
if(NOT NODE)
  message(FATAL_ERROR "Node.js is needed to build the interface: install it (scripts/install-deps does), or configure with -DZORV_STAND_IN_PAGE=ON for a build without the interface.")
endif()
set(vite ${WEB}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${vite})
  message(FATAL_ERROR "The interface's packages are missing: run `npm ci --prefix web` (scripts/install-deps does), then build again.")
endif()
execute_process(
  COMMAND ${NODE} ${vite} build --outDir ${OUT} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${WEB}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Building the interface failed (${status}); the messages above say why.")
endif()
