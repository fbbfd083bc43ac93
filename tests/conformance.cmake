# The conformance kit in every build: the module passes every stream of conformance/MANIFEST,
# and the committed kit is exactly what its generator makes from the source PCM.
add_test(NAME conformance.kit
  COMMAND alac-conform --module $<TARGET_FILE:alac_dec_lumo_v2>
    --platform $<TARGET_FILE:alac_platform> ${PROJECT_SOURCE_DIR}/conformance/MANIFEST)
add_test(NAME conformance.generated
  COMMAND make-conformance --check ${PROJECT_SOURCE_DIR}/conformance)
