// ONNX Runtime keeps a few bytes from its one-time global set-up (the environment's logging and thread
// bookkeeping) until the process ends; LeakSanitizer would report them as leaks on every run. Only
// allocations made inside the runtime's own library are excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
