// The viewer registers no offline cache: this service worker does nothing.
