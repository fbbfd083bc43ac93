# Install and relocation: the installed tools find the module and the platform library beside
# themselves, in the prefix, after it is moved, and in a copied build tree.
add_test(NAME InstallTree.DecodesTheSampleFromInstalledMovedAndCopiedTrees
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
    ${PROJECT_SOURCE_DIR})
