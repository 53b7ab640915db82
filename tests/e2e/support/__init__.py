"""Helpers every end-to-end test shares: waits, distributions, clients and nodes."""
