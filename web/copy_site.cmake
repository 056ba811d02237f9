# Copies the page (index.html, viewer/*) and the viewer library's build from node_modules into
# DESTINATION; files that did not change are left alone. Run at build time by the tessaro_site_files target.
set(library ${SOURCE}/node_modules/openseadragon/build/openseadragon)
file(MAKE_DIRECTORY ${DESTINATION}/viewer/openseadragon/images)

file(GLOB page_files RELATIVE ${SOURCE} ${SOURCE}/index.html ${SOURCE}/viewer/*.js ${SOURCE}/viewer/*.css)
foreach(f ${page_files})
    file(COPY_FILE ${SOURCE}/${f} ${DESTINATION}/${f} ONLY_IF_DIFFERENT)
endforeach()

if(EXISTS ${library}/openseadragon.min.js)
    file(GLOB images RELATIVE ${library} ${library}/images/*.png)
    foreach(f openseadragon.min.js ${images})
        file(COPY_FILE ${library}/${f} ${DESTINATION}/viewer/openseadragon/${f} ONLY_IF_DIFFERENT)
    endforeach()
    file(COPY_FILE ${SOURCE}/node_modules/openseadragon/LICENSE.txt ${DESTINATION}/viewer/openseadragon/LICENSE.txt ONLY_IF_DIFFERENT)
else()
    message(WARNING "The viewer library is missing (${library}): run scripts/web_deps.sh, then build again. "
                    "The page cannot show a pyramid without it.")
endif()
