# The one place the version is written: the project takes it, and the SDK's folder reads it when
# another project adds that folder on its own.
set(ZENTRAVO_VERSION 0.1.0)
