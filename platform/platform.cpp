// Anchor of the platform library; each concern has its own header and source beside it.
