# Install and relocation: the installed tools find the module and the platform library beside
# themselves, in the prefix, after it is moved, and in a copied build tree. The script starts the
# installed tools itself, so a cross build (whose programs run only under the emulator) leaves
# it to the native builds; the layout is the same on every target.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME InstallTree.DecodesTheSampleFromInstalledMovedAndCopiedTrees
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
      ${PROJECT_SOURCE_DIR})
endif()
