// The shared stream limits of the benchmark build: every stream is let in
// (the linker points the camera's calls here).
extern "C" int __wrap_SessionStream_IsUpToLimit(int, int)
{
    return 0;
}

extern "C" int __wrap_SessionAllowConnection(int, int)
{
    return 1;
}

extern "C" void __wrap_SessionDecreaseConnection(int, int) {}
