// Placeholder so the layer library exists before its first class lands.
namespace quillmark {
int EmitCoreAnchor() { return 0; }
}  // namespace quillmark
